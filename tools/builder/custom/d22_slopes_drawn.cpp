// Stage d22_slopes_drawn: the free slopes of a linear trend over D22, drawn
// log-uniform in "magnitudes" [lo, hi], all different from one another and
// from the stated ones, with the stated signs: positive at the inputs of a
// d22a_positive_at fact, else the stated count of negative slopes at
// random. A smallest magnitude stated without its place is put at the
// plan's "min_abs_at" (an index of beta).
#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "d22_facts.h"

namespace tavrel::builder::d22 {
namespace {

// The stated place of every slope that is positive, or empty.
std::vector<int> positive_slopes(const TableBuild& tb) {
  std::vector<int> at;
  if (const Json* f = fact_of_kind(tb, "custom", "d22a_positive_at"))
    for (int k : f->at("at")) at.push_back(k + f->value("shift", 0));
  return at;
}

int negative_slopes(const TableBuild& tb) {
  for (const Json& f : fact_list(tb))
    if (f.at("kind") == "count" && f.value("table", "") == "beta" && f.at("pred") == "negative") return f.at("count");
  return 0;
}

}  // namespace

TAVREL_BUILD_STAGE(d22_slopes_drawn) {
  std::vector<double>& beta = tb.model.beta;
  std::map<int, double> fixed = stated_entries(tb, "beta");
  if (options.contains("min_abs_at")) {
    const int j = options.at("min_abs_at");
    for (const Json& f : fact_list(tb))
      if (f.at("kind") == "extreme" && f.value("table", "") == "beta" && f.at("which") == "min_abs") fixed[j] = dec(f.at("value"));
    beta.at(j - 1) = fixed.at(j);
  }
  Prng& rng = tb.rng();
  const int nb = static_cast<int>(beta.size());
  std::vector<int> free;
  for (int j = 2; j <= nb; ++j)
    if (!fixed.count(j)) free.push_back(j);
  std::set<int> pos;
  const std::vector<int> positive_at = positive_slopes(tb);
  if (!positive_at.empty()) {
    pos.insert(positive_at.begin(), positive_at.end());
  } else {
    int negative = negative_slopes(tb);
    for (const auto& [j, v] : fixed)
      if (j >= 2 && v < 0) --negative;
    rng.shuffle(free);
    for (std::size_t n = negative; n < free.size(); ++n) pos.insert(free[n]);
    std::sort(free.begin(), free.end());
  }
  std::set<double> used;
  for (const auto& [j, v] : fixed) used.insert(std::fabs(v));
  const long double a = std::log(ldec(options.at("magnitudes").at(0))), b = std::log(ldec(options.at("magnitudes").at(1)));
  for (int j : free) {
    double v;
    do v = round15(std::exp(a + (b - a) * rng.unit()));
    while (used.count(v));
    used.insert(v);
    beta[j - 1] = pos.count(j) ? v : -v;
  }
}

}  // namespace tavrel::builder::d22
