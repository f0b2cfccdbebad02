#include "table_build.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <map>
#include <stdexcept>

namespace tavrel::builder {

namespace {
std::map<std::string, Stage>& stages() {
  static std::map<std::string, Stage> s;
  return s;
}
}  // namespace

bool register_stage(const std::string& name, Stage stage) {
  if (!stages().emplace(name, std::move(stage)).second)
    throw std::logic_error("build stage registered twice: " + name);
  return true;
}

const Stage* find_stage(const std::string& name) {
  auto it = stages().find(name);
  return it == stages().end() ? nullptr : &it->second;
}

std::vector<std::string> stage_names() {
  std::vector<std::string> v;
  for (const auto& [n, s] : stages()) v.push_back(n);
  return v;
}

void TableBuild::stage(const std::string& what) const {
  if (progress_fd < 0) return;
  const std::string line = what + "\n";
  // One short write per stage: the driver reads whole lines.
  [[maybe_unused]] auto n = ::write(progress_fd, line.data(), line.size());
}

void TableBuild::say(const char* fmt, ...) const {
  if (!verbose) return;
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
}

std::uint64_t TableBuild::seed() const {
  if (!plan.contains("seed")) throw std::runtime_error(plan_path + ": the plan has no seed");
  const Json& s = plan.at("seed");
  if (s.is_number_unsigned()) return s.get<std::uint64_t>();
  return std::stoull(s.get<std::string>(), nullptr, 0);
}

Prng& TableBuild::rng() const {
  if (!rng_) rng_.emplace(seed());
  return *rng_;
}

std::string TableBuild::path(const std::string& relative) const { return root + "/" + relative; }

const DesignSetData& TableBuild::set_named(const std::string& set_name) const {
  auto it = sets_.find(set_name);
  if (it == sets_.end()) it = sets_.emplace(set_name, read_set_file(path("data/sets/" + set_name + ".txt"))).first;
  return it->second;
}

const DesignSetData& TableBuild::set() const {
  if (!facts.contains("set")) throw std::runtime_error(facts_path + ": no \"set\"");
  return set_named(facts.at("set").get<std::string>());
}

namespace {
std::vector<std::string> with_head_line(const TableBuild& tb, const std::vector<std::string>& comments) {
  const std::string dir = tb.is_set ? "sets" : "models";
  std::vector<std::string> all{"Built by tools/builder/build_tables from data/facts/" + dir + "/" + tb.name +
                               ".json and tools/builder/recipes/" + tb.name + ".json; do not edit by hand."};
  all.insert(all.end(), comments.begin(), comments.end());
  return all;
}
}  // namespace

void TableBuild::write_model(const ModelData& m, const std::vector<std::string>& comments) const {
  write_model_file(table_path, m, with_head_line(*this, comments));
}

void TableBuild::write_set(const DesignSetData& s, const std::vector<std::string>& comments) const {
  write_set_file(table_path, s, with_head_line(*this, comments));
}

ModelData model_over(const DesignSetData& set, const std::string& name) {
  ModelData m;
  m.name = name;
  m.set = set.name;
  m.nin = set.nin;
  m.npts = set.npts;
  m.nused = set.npts;
  m.beta.assign(m.nin + 1, 0.0);
  return m;
}

void set_model_scalar(ModelData& m, const std::string& field, double value) {
  if (field == "nused") m.nused = static_cast<int>(value);
  else if (field == "uselog") m.uselog = static_cast<int>(value);
  else if (field == "p") m.p = value;
  else if (field == "evp") m.evp = value;
  else if (field == "sigmasqr") m.sigmasqr = value;
  else if (field == "offset") m.offset = value;
}

void run_plan(TableBuild& tb) {
  if (!tb.plan.contains("stages") || !tb.plan.at("stages").is_array())
    throw std::runtime_error(tb.plan_path + ": the plan has no \"stages\" list");
  for (const Json& entry : tb.plan.at("stages")) {
    const std::string name = entry.at("stage").get<std::string>();
    const Stage* st = find_stage(name);
    if (!st) throw std::runtime_error(tb.plan_path + ": no stage named \"" + name + "\"");
    tb.stage(name);
    (*st)(tb, entry);
  }
  if (tb.model_ready) tb.write_model(tb.model);
}

}  // namespace tavrel::builder
