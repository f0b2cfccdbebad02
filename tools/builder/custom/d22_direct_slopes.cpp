// Stage d22_direct_slopes: beta of a D22 model chosen directly (g40 to g45):
// the stated slopes, the options' "beta", the rest drawn with the stated
// numbers of each sign, magnitudes log-uniform on "slope_size", strictly
// inside the stated extremes and ranks; the trend facts (the extremes over
// the box of the bounds, the trend at the lower and at the upper ends, the
// share of the variation carried by named inputs) are met by the least
// relative change of the drawn slopes ("trend_targets": targets within the
// stated digits that agree with one another, or "skip" for a row the others
// already fix).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "d22_direct_rows.h"
#include "d22_stage_common.h"

namespace tavrel::builder {

using namespace d22;
using facts::number;

namespace {

// What the facts state of the slopes: stated slopes (and the plan's
// "beta"), the numbers of each sign, the bounds of their magnitudes.
struct SlopeFacts {
  std::vector<double> beta;
  std::vector<bool> given;
  int positive = -1, negative = -1;
  long double max_pos = INFINITY, max_neg = INFINITY, min_abs = 0;
};

SlopeFacts slope_facts(const Json& fl, const Json& options, int nin) {
  SlopeFacts sf;
  sf.beta.assign(nin + 1, 0.0);
  sf.given.assign(nin + 1, false);
  auto put = [&](int i, double v) { sf.beta[i - 1] = v, sf.given[i - 1] = true; };
  for (const auto& f : fl) {
    if (f.value("table", "") != "beta") continue;
    const std::string kind = f.at("kind");
    if (kind == "entry") put(f.at("index"), number(f.at("value")));
    else if (kind == "entries") {
      int i = f.at("from");
      for (const auto& v : f.at("values")) put(i++, number(v));
    } else if (kind == "extreme" && f.contains("at")) {
      put(f.at("at"), number(f.at("value")));
      const long double v = number(f.at("value"));
      if (f.at("which") == "max") sf.max_pos = std::min(sf.max_pos, v);
      if (f.at("which") == "min") sf.max_neg = std::min(sf.max_neg, -v);
      if (f.at("which") == "min_abs") sf.min_abs = std::max(sf.min_abs, std::fabs(v));
    } else if (kind == "count" && f.value("pred", "") == "positive") sf.positive = f.at("count");
    else if (kind == "count" && f.value("pred", "") == "negative") sf.negative = f.at("count");
    else if (kind == "custom" && f.at("check") == "g34_44_ranked_abs") {
      for (std::size_t r = 0; r < f.at("at").size(); ++r) put(f.at("at")[r], number(f.at("values")[r]));
      const long double last = std::fabs(number(f.at("values").back()));
      if (f.at("order") == "largest") sf.max_pos = std::min(sf.max_pos, last), sf.max_neg = std::min(sf.max_neg, last);
      else sf.min_abs = std::max(sf.min_abs, last);
    }
  }
  for (const auto& [k, v] : facts::list_field(options, "beta").items()) put(std::stoi(k), number(v));
  if (!sf.given[0]) throw std::runtime_error("beta(1) is not stated");
  return sf;
}

// The trend facts, linear in the slopes x once their signs are known: the
// extremes over the box of the bounds, the trend at the lower and at the
// upper ends, the share of the variation carried by named inputs. The
// plan's "trend_targets" may set targets within the stated digits that
// agree with one another, or leave out ("skip") a row the others fix.
std::vector<Row> trend_rows(const Json& fl, const Json& options, const std::vector<long double>& x, const Box& b) {
  const int nin = static_cast<int>(x.size()) - 1;
  std::vector<Row> rows;
  auto row = [&](const std::string& id) {
    rows.push_back({id, std::vector<long double>(nin + 1, 0), 0});
    return &rows.back();
  };
  for (const auto& f : fl) {
    if (f.value("kind", "") != "custom") continue;
    const std::string check = f.at("check");
    if (check == "trend_box" || check == "g34_44_trend_box") {
      Row* mn = row("trend min");
      mn->target = number(f.at("min"));
      Row* mx = row("trend max");
      mx->target = number(f.at("max"));
      mn->a[0] = mx->a[0] = 1;
      for (int k = 1; k <= nin; ++k) {
        const bool up = x[k] > 0;
        mn->a[k] = up ? b.lower[k - 1] : b.upper[k - 1];
        mx->a[k] = up ? b.upper[k - 1] : b.lower[k - 1];
      }
    } else if (check == "g45_55_trend_at") {
      Row* t = row(std::string("trend at ") + f.at("at").get<std::string>());
      t->target = number(f.at("value"));
      t->a[0] = 1;
      for (int k = 1; k <= nin; ++k) t->a[k] = f.at("at") == "upper" ? b.upper[k - 1] : b.lower[k - 1];
    } else if (check == "g45_55_trend_share") {
      // share * sum_all |b| w - sum_named |b| w = 0
      const long double share = number(f.at("value"));
      std::set<int> named;
      for (const auto& k : f.at("input_list")) named.insert(k.get<int>());
      Row* t = row("trend share");
      for (int k = 1; k <= nin; ++k) {
        const long double sg = x[k] > 0 ? 1 : -1;
        t->a[k] = sg * b.width[k - 1] * (share - (named.count(k) ? 1 : 0));
      }
    }
  }
  if (!options.contains("trend_targets")) return rows;
  std::vector<Row> kept;
  const auto& t = options.at("trend_targets");
  for (auto& r : rows) {
    if (!t.contains(r.id)) kept.push_back(r);
    else if (t.at(r.id) != "skip") r.target = number(t.at(r.id)), kept.push_back(r);
  }
  return kept;
}

// The stated slopes, the rest drawn with the stated numbers of each sign
// (magnitudes log-uniform on "slope_size", inside the bounds) and then
// changed by the least relative change that meets the trend facts, clamped
// back inside their sign and bounds while any leaves them; every free slope
// a new 15-digit decimal.
std::vector<double> choose_beta(const Json& fl, const Json& options, const DesignSetData& s, Prng& rng, bool verbose) {
  const int nin = s.nin;
  SlopeFacts sf = slope_facts(fl, options, nin);
  std::vector<double>& beta = sf.beta;
  int positive = sf.positive, negative = sf.negative;
  std::vector<int> free;
  for (int i = 2; i <= nin + 1; ++i)
    if (!sf.given[i - 1]) free.push_back(i);
  if (free.empty()) return beta;
  for (int i = 2; i <= nin + 1; ++i)
    if (sf.given[i - 1]) (beta[i - 1] > 0 ? positive : negative) -= 1;
  if (positive + negative != static_cast<int>(free.size()))
    throw std::runtime_error("the sign counts of the slopes do not add up to the free slopes");
  const long double lo = number(options.at("slope_size")[0]), hi = number(options.at("slope_size")[1]);
  std::vector<int> order = free;
  rng.shuffle(order);
  std::vector<long double> x(beta.begin(), beta.end());
  std::vector<bool> is_free(nin + 1, false);
  for (std::size_t n = 0; n < order.size(); ++n) {
    const int i = order[n];
    const bool neg = static_cast<int>(n) < negative;
    const long double top = neg ? sf.max_neg : sf.max_pos;
    x[i - 1] = (neg ? -1 : 1) * log_uniform(rng, std::max(lo, sf.min_abs * 1.05L), std::min(hi, top * 0.95L));
    is_free[i - 1] = true;
  }
  auto drawn_negative = [&](int i) { return std::find(order.begin(), order.begin() + negative, i) != order.begin() + negative; };
  const Box b = box_of(s);
  for (int round = 0; round < 50; ++round) {
    const std::vector<Row> rows = trend_rows(fl, options, x, b);
    if (rows.empty()) break;
    const long double worst = meet_rows(x, is_free, rows, 0);
    bool ok = true;
    for (int i : free) {
      const long double v = x[i - 1];
      const long double top = v < 0 ? sf.max_neg : sf.max_pos;
      if (std::fabs(v) >= top * 0.999L || std::fabs(v) <= sf.min_abs * 1.001L || (v < 0) != drawn_negative(i)) {
        ok = false;
        // A little apart, so that slopes brought back together do not stay equal.
        x[i - 1] = (drawn_negative(i) ? -1 : 1) * std::clamp(std::fabs(v), sf.min_abs * 1.2L, top * 0.9L) * (1 - 0.02L * rng.unit());
      }
    }
    if (verbose) std::fprintf(stderr, "  slopes round %d: trend residual %.3Le%s\n", round, worst, ok ? "" : ", slopes clamped");
    if (ok && worst < 1e-12L) break;
    if (round == 49) throw std::runtime_error("the slopes do not settle");
  }
  std::set<double> used;
  for (int i = 2; i <= nin + 1; ++i)
    if (sf.given[i - 1]) used.insert(beta[i - 1]);
  for (int i : free) beta[i - 1] = new_value15(x[i - 1], used);
  return beta;
}

}  // namespace

TAVREL_BUILD_STAGE(d22_direct_slopes) {
  table_model(tb).beta = choose_beta(facts_to_meet(tb.facts), options, tb.set(), tb.rng(), tb.verbose);
}

}  // namespace tavrel::builder
