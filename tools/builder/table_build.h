// One table being built by build_tables: what its stages read (the plan, the
// facts, the tables already built) and what they leave (the model record the
// driver writes). Stages are registered by name, like the fact checker's
// custom checks, and a plan (tools/builder/recipes/NAME.json) lists them:
//
//   {"seed": "0x4040", "cost_seconds": 20,
//    "stages": [{"stage": "scalars"}, {"stage": "theta", "free_scale": ["0.1", "1"]}, ...]}
//
// A stage reads its options from its own entry of "stages" and anything the
// whole plan shares (the seed, builder-only aims) from tb.plan.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "prng.h"
#include "table_files.h"

namespace tavrel::builder {

using Json = nlohmann::json;

struct TableBuild {
  std::string root;        // the repository root the tables are written under
  std::string name;        // "D10", "g40"
  bool is_set = false;     // a design set (data/sets) or a model (data/models)
  bool verbose = false;    // -v: stages say what they do on stderr
  Json plan;               // tools/builder/recipes/NAME.json
  Json facts;              // data/facts/{sets,models}/NAME.json
  std::string plan_path;   // absolute paths of the three files
  std::string facts_path;
  std::string table_path;  // data/sets/NAME.txt or data/models/NAME.txt

  // The model record the stages build; the driver writes it to table_path
  // after the last stage when `model_ready` is set. A stage that writes its
  // table file itself (a set recipe, say) leaves it unset.
  ModelData model;
  bool model_ready = false;

  // Writes a table file with the builder's head line (which names the fact
  // file and the plan it comes from) and then `comments`, one line each.
  void write_model(const ModelData& m, const std::vector<std::string>& comments = {}) const;
  void write_set(const DesignSetData& s, const std::vector<std::string>& comments = {}) const;

  // Names the stage that runs now, for the driver's progress lines.
  void stage(const std::string& what) const;
  // A message on stderr when verbose.
  void say(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));

  // The plan's seed ("seed": "0x..." or a number); throws if there is none.
  std::uint64_t seed() const;
  // The table's one stream of random numbers, seeded from the plan on first
  // use and drawn from by the stages in plan order, so that a rebuild draws
  // what the first build drew.
  Prng& rng() const;
  // A path relative to the root, made absolute.
  std::string path(const std::string& relative) const;
  // The design set the model stands on (read from data/sets on first use),
  // or another set by name.
  const DesignSetData& set() const;
  const DesignSetData& set_named(const std::string& set_name) const;

  int progress_fd = -1;  // where stage() reports (set by the driver)

 private:
  mutable std::map<std::string, DesignSetData> sets_;  // map: references stay valid
  mutable std::optional<Prng> rng_;
};

// The empty model record over `set`: every point used, beta zero (theta and
// the point weights are left to the stages).
ModelData model_over(const DesignSetData& set, const std::string& name = "");

// Sets the scalar field of a model record that a `scalar` fact names
// (nused, uselog, p, evp, sigmasqr, offset; nin and npts come from the set).
void set_model_scalar(ModelData& m, const std::string& field, double value);

// A stage: reads its options (its entry of the plan's "stages") and the
// build, changes the build; throws std::runtime_error to fail the table.
using Stage = std::function<void(TableBuild& tb, const Json& options)>;

// Registers a stage under `name` (a name registered twice throws).
bool register_stage(const std::string& name, Stage stage);
const Stage* find_stage(const std::string& name);
std::vector<std::string> stage_names();

// Registers a stage from its own file:
//   TAVREL_BUILD_STAGE(theta) { ... tb, options ... }
#define TAVREL_BUILD_STAGE(name)                                                          \
  static void build_stage_##name(::tavrel::builder::TableBuild& tb,                       \
                                 const ::tavrel::builder::Json& options);                 \
  [[maybe_unused]] static const bool build_stage_registered_##name =                      \
      ::tavrel::builder::register_stage(#name, build_stage_##name);                       \
  static void build_stage_##name([[maybe_unused]] ::tavrel::builder::TableBuild& tb,      \
                                 [[maybe_unused]] const ::tavrel::builder::Json& options)

// Runs every stage of tb.plan in order and writes the model record when a
// stage made it; throws on the first failure.
void run_plan(TableBuild& tb);

}  // namespace tavrel::builder
