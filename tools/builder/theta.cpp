#include "theta.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>

#include "fact_check.h"
#include "kriging.h"

namespace tavrel::builder {

using facts::list_field;
using facts::number;
using Json = nlohmann::json;

double spread(const DesignSetData& set, int k) {
  double mn = set.at(1, k), mx = mn;
  for (int i = 1; i <= set.npts; ++i) mn = std::min(mn, set.at(i, k)), mx = std::max(mx, set.at(i, k));
  return mx - mn;
}

namespace {

// Bounds on theta over groups of inputs, from "range" and "extreme" facts.
struct GroupBound {
  int a, b;
  double lo, hi;
};

}  // namespace

std::vector<double> build_theta(const Json& facts, const Json& recipe, const DesignSetData& set, Prng& rng) {
  return build_theta(facts::FactList(facts), recipe, set, rng);
}

std::vector<double> build_theta(const facts::FactList& facts, const Json& recipe, const DesignSetData& set, Prng& rng) {
  const int nin = set.nin;
  std::vector<double> theta(nin + 1, 0.0);
  std::vector<bool> fixed(nin + 1, false);
  std::vector<long double> r19(nin + 1);
  for (int k = 1; k <= nin; ++k) r19[k] = std::pow(static_cast<long double>(spread(set, k)), 1.9L);
  auto put = [&](int k, double v) {
    if (fixed[k] && theta[k] != v) throw std::runtime_error("theta(" + std::to_string(k) + ") is stated twice, differently");
    theta[k] = v;
    fixed[k] = true;
  };
  long double lo = 0, hi = 0;
  int count_lo = -1, count_hi = -1, distinct = -1;
  std::vector<GroupBound> bounds;
  std::set<double> only_values;  // values that no other input may take
  std::vector<std::pair<long double, std::vector<int>>> ends;  // level of the scale, inputs there
  // In file order: a value stated twice must agree.
  for (const auto& f : facts.all()) {
    if (const auto* e = std::get_if<facts::TableEntries>(&f.value); e && e->table == "theta") {
      for (std::size_t n = 0; n < e->values.size(); ++n) put(e->from + static_cast<int>(n), e->values[n]);
    } else if (const auto* q = std::get_if<facts::EqualAt>(&f.value); q && q->table == "theta") {
      for (int k : q->at) put(k, q->value);
      if (q->only) only_values.insert(q->value);
    } else if (const auto* x = std::get_if<facts::Extreme>(&f.value); x && x->table == "theta" && x->at) {
      put(x->at, x->value);
    } else if (const auto* r = std::get_if<facts::Range>(&f.value); r && r->table == "theta") {
      bounds.push_back({r->over_from ? r->over_from : 1, r->over_from ? r->over_to : nin, r->min, r->max});
    } else if (const auto* d = std::get_if<facts::Distinct>(&f.value); d && d->table == "theta") {
      distinct = d->count;
    } else if (const auto* s = std::get_if<facts::ThetaScale>(&f.value)) {
      lo = s->lo;
      hi = s->hi;
      count_lo = s->count_lo;
      count_hi = s->count_hi;
      ends.emplace_back(lo, s->at_lo);
      ends.emplace_back(hi, s->at_hi);
      for (const auto& level : s->at_values) ends.emplace_back(level.value, level.at);
    }
  }
  if (lo <= 0) throw std::runtime_error("the facts give no theta_scale");
  // Inputs at a stated level: the 15-digit decimal of level / r^1.9, unless
  // a stated value (which may differ in the last digit) is there already.
  for (const auto& [level, inputs] : ends)
    for (const int k : inputs) {
      if (!fixed[k]) put(k, round15(level / r19[k]));
      else if (std::fabs(theta[k] * r19[k] - level) > level * 5e-15L)
        throw std::runtime_error("stated theta(" + std::to_string(k) + ") is not at its stated level of the scale");
    }
  for (const auto& [k, v] : list_field(recipe, "theta").items()) put(std::stoi(k), number(v));

  // Bounds of one input from the group ranges (strictly inside unless the
  // end is where the stated value sits).
  auto group_bounds = [&](int k) {
    double a = 0, b = INFINITY;
    for (const auto& g : bounds)
      if (k >= g.a && k <= g.b) a = std::max(a, g.lo), b = std::min(b, g.hi);
    return std::pair{a, b};
  };
  auto at_end = [&](int k, long double level) {
    return std::fabs(theta[k] * r19[k] - level) <= level * 5e-15L;
  };
  auto allowed = [&](int k, double v) {
    const auto [a, b] = group_bounds(k);
    if (!(v > a && v < b) || only_values.count(v)) return false;
    return true;
  };
  // Inputs at the ends by count: the recipe's lists, else random unset inputs.
  auto fill_end = [&](int want, long double level, const char* key) {
    if (want < 0) return;
    int have = 0;
    for (int k = 1; k <= nin; ++k) have += fixed[k] && at_end(k, level);
    std::vector<int> cand;
    if (recipe.contains(key))
      for (const auto& k : recipe.at(key)) cand.push_back(k);
    else {
      for (int k = 1; k <= nin; ++k)
        if (!fixed[k]) cand.push_back(k);
      rng.shuffle(cand);
    }
    for (int k : cand) {
      if (have >= want) break;
      if (fixed[k]) continue;
      const double v = round15(level / r19[k]);
      if (!allowed(k, v)) continue;
      put(k, v);
      ++have;
    }
    if (have != want) throw std::runtime_error(std::string("cannot put ") + std::to_string(want) + " inputs at an end of the theta scale");
  };
  // The random choices are made again until the number of distinct values
  // can be met (inputs of equal spread at one end share their value).
  const std::vector<double> theta_stated = theta;
  const std::vector<bool> fixed_stated = fixed;
  for (int attempt = 0; attempt < 500; ++attempt) {
    theta = theta_stated;
    fixed = fixed_stated;
    // Ends the recipe lists first, so that a random choice does not take them.
    if (recipe.contains("theta_at_hi") && !recipe.contains("theta_at_lo")) {
      fill_end(count_hi, hi, "theta_at_hi");
      fill_end(count_lo, lo, "theta_at_lo");
    } else {
      fill_end(count_lo, lo, "theta_at_lo");
      fill_end(count_hi, hi, "theta_at_hi");
    }

    // The rest: log-uniform on the scale, strictly inside, within the group ranges.
    std::vector<int> free;
    for (int k = 1; k <= nin; ++k)
      if (!fixed[k]) free.push_back(k);
    auto random_value = [&](int k) {
      const auto [a, b] = group_bounds(k);
      long double slo = std::max<long double>(lo * 1.01L, a * r19[k] * 1.01L);
      long double shi = std::min<long double>(hi * 0.99L, b * r19[k] * 0.99L);
      // The recipe may narrow the scale of the free inputs ("theta_free_scale").
      if (recipe.contains("theta_free_scale")) {
        slo = std::max<long double>(slo, number(recipe.at("theta_free_scale")[0]));
        shi = std::min<long double>(shi, number(recipe.at("theta_free_scale")[1]));
      }
      if (!(slo < shi)) throw std::runtime_error("no room for theta(" + std::to_string(k) + ")");
      const long double s = std::exp(std::log(slo) + rng.unit() * (std::log(shi) - std::log(slo)));
      return round15(s / r19[k]);
    };
    for (int k : free) theta[k] = random_value(k);
    // The number of distinct values: free inputs share values where they may.
    if (distinct > 0) {
      auto count = [&] { return static_cast<int>(std::set<double>(theta.begin() + 1, theta.end()).size()); };
      rng.shuffle(free);
      for (std::size_t n = 0; n < free.size() && count() > distinct; ++n) {
        const int k = free[n];
        for (int l = 1; l <= nin; ++l) {
          if (l == k) continue;
          const double v = theta[l];
          const long double sc = v * r19[k];
          if (sc > lo * 1.0001L && sc < hi * 0.9999L && allowed(k, v)) {
            theta[k] = v;
            break;
          }
        }
      }
      if (count() != distinct) continue;
    }

    return {theta.begin() + 1, theta.end()};
  }
  throw std::runtime_error("theta cannot take " + std::to_string(distinct) + " distinct values");
}

}  // namespace tavrel::builder
