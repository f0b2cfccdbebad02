// The recipe of design set D10 (see d10_family.h and data/sets/README.md).
//
// The construction is deterministic (the plan's seed, the builder's
// generator). D10 is built in layers: the ordinary points spread over the
// ranges (points 1-310), the late block near the lower bounds with its point
// family and the neighbourhood of point 406, the ten three-decimal points as
// one tight cluster, then the stated values; repair passes then bring every
// count to its stated figure. Values are whole thousandths
// (d10_family_stats.h), so that grids and equality are exact.
#include "d10_family.h"

#include <array>
#include <cstdio>
#include <map>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>

#include "checks/d10_family_stats.h"
#include "d10_counterparts.h"
#include "decimals.h"
#include "prng.h"
#include "set_facts.h"

namespace tavrel::builder {
namespace {

using namespace d10family;

// The draws of this recipe over the builder's generator: reals with 53
// random bits, integers by scaling one real, and its own shuffle; the
// mappings the family was first drawn with (its bytes depend on them).
struct Rng {
  Prng prng;
  explicit Rng(std::uint64_t seed) : prng(seed) {}
  double uni() { return prng.unit(); }
  int below(int n) { return static_cast<int>(uni() * n); }
  int range(int a, int b) { return a + below(b - a + 1); }
  template <class T>
  void shuffle(std::vector<T>& x) {
    for (int i = static_cast<int>(x.size()) - 1; i > 0; --i) std::swap(x[i], x[below(i + 1)]);
  }
};

constexpr int N = 544, K = 124;
// The ten three-decimal points, their counts of values off the 0.05 grid
// and the groups of inputs that carry one value at each of them (from the
// fact file of D10, before the build).
std::vector<int> kTen, kTenOff;
std::vector<std::vector<int>> kGroups;

int lo(int k) { return lower_milli(k); }
int hi(int k) { return upper_milli(k); }
int steps(int k) { return width_milli(k) / 50; }
int level(int k, int l) { return lo(k) + 50 * l; }

bool contains(const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }
std::vector<int> iota(int a, int b) {
  std::vector<int> v(b - a + 1);
  std::iota(v.begin(), v.end(), a);
  return v;
}

struct Maps {
  std::vector<int> d19, d20, d21, d22;
};

// The fact files of the family, by set name.
using FamilyFacts = std::map<std::string, Json>;

std::vector<int> ints(const Json& v) { return v.get<std::vector<int>>(); }
int milli(const Json& v) { return static_cast<int>(std::lround(dec(v) * 1000.0)); }

// Tunable knobs of the construction; the plan's stage options set them.
struct Knobs {
  double early_spread;   // half-width of the spread of ordinary values
  double early_arcsine;  // share of values drawn towards the ends of the range
  double late_noise;     // spread of late values about their input's home, in steps
  double cluster_scale;  // scale of the offsets inside the three-decimal cluster
  int cluster_iters;     // steps of the search that places the three-decimal cluster
  double early_mu;       // lowest mean position of ordinary early points
  double late_other;     // weight of inputs that do not gather low, for late lower bounds
  double late_home;      // scale of the home levels of the late block
  double late_lowfrac;   // share of inputs that gather at the lower bound in the late block
  double late_mut;       // share of inputs a late point draws anew from the point before it
};

Knobs knobs_of(const Json& o) {
  auto real = [&](const char* key) { return dec(o.at(key)); };
  return {real("early_spread"), real("early_arcsine"), real("late_noise"), real("cluster_scale"),
          o.at("cluster_iters").get<int>(), real("early_mu"), real("late_other"), real("late_home"),
          real("late_lowfrac"), real("late_mut")};
}

struct Builder {
  Maps maps;
  const FamilyFacts& facts;
  std::set<std::string> not_fixed;  // stated cells the layers reach without fixing them ("SET:fact-id")
  Knobs knobs;
  Rng rng{0};
  Milli d;
  std::vector<std::vector<char>> fixed;  // values no repair may change
  std::vector<int> early, late, nbh, fam65, fam43, fam49, fam21_inputs, fam65_inputs, fam58_inputs;
  std::vector<int> sig_inputs;          // inputs that set point 406's neighbourhood apart
  std::vector<int> excl19, excl22, excl20, excl21, triple_out19;
  std::vector<int> carriers3, carriers30, carriers116;
  std::vector<int> late_home;           // home level of each input in the late block
  std::vector<double> late_wlow;        // weight of each input for lower-bound values in the late block
  std::vector<double> late_wup;

  std::vector<D10Cell> held_cells;      // counterparts of other sets, fixed from the start

  Builder(Maps m, const FamilyFacts& f, std::set<std::string> nf, Knobs k, std::uint64_t seed)
      : maps(std::move(m)), facts(f), not_fixed(std::move(nf)), knobs(k), rng(seed) {
    d.npts = N;
    d.nin = K;
    d.v.assign(N * K, 0);
    fixed.assign(N + 1, std::vector<char>(K + 1, 0));
    classify();
  }

  bool is_fixed(int i, int k) const { return fixed[i][k]; }
  void set(int i, int k, int milli, bool fix = false) {
    d.at(i, k) = milli;
    if (fix) fixed[i][k] = 1;
  }

  // The D10 points a map leaves out, in order.
  static std::vector<int> left_out(const std::vector<int>& map) {
    std::vector<char> in(N + 1, 0);
    for (int p : map) in[p] = 1;
    std::vector<int> out;
    for (int p = 1; p <= N; ++p)
      if (!in[p]) out.push_back(p);
    return out;
  }

  void classify() {
    const Json& nb = fact_by_id(facts.at("D22"), "neighbourhood");
    nbh = {nb.at("centre").get<int>()};
    for (int p : ints(nb.at("members"))) nbh.push_back(p);
    std::vector<int> early_like = {313, 314, 315, 316, 332};
    for (int i = 1; i <= N; ++i) {
      if (contains(kTen, i) || contains(nbh, i)) continue;
      if (i <= 310 || contains(early_like, i))
        early.push_back(i);
      else
        late.push_back(i);
    }
    // The point family: 49 points (21 common inputs), 43 of them (58), and
    // the family of D22 (65 inputs), in D10's numbering.
    const Json& f21 = fact_by_id(facts.at("D10"), "family-21");
    fam49 = ints(f21.at("points"));
    fam21_inputs = ints(f21.at("inputs"));
    fam43 = ints(fact_by_id(facts.at("D10"), "family-58").at("points"));
    const Json& f65 = fact_by_id(facts.at("D22"), "family");
    for (int j : ints(f65.at("points"))) fam65.push_back(maps.d22.at(j - 1));
    std::sort(fam65.begin(), fam65.end());
    fam65_inputs = ints(f65.at("inputs"));
    excl19 = left_out(maps.d19);
    excl20 = left_out(maps.d20);
    excl21 = left_out(maps.d21);
    excl22 = left_out(maps.d22);
    // Carriers of the levels that D19 lacks: early points outside D19 that
    // the other three sets all hold.
    for (int p : excl19)
      if (p <= 310 && !contains(kTen, p) && !contains(excl20, p) && !contains(excl21, p) && !contains(excl22, p) &&
          p != 1 && p != 2)
        triple_out19.push_back(p);
    std::vector<int> other_out19;  // early D19-excluded points the others need not hold
    for (int p : excl19)
      if (p <= 310 && !contains(kTen, p) && !contains(triple_out19, p) && p != 1 && p != 23 && p != 218) other_out19.push_back(p);
    carriers3 = {triple_out19[0], other_out19[0], other_out19[1]};
    carriers30 = {triple_out19[1], other_out19[2], other_out19[3]};
    carriers116 = {triple_out19[2]};
  }

  // ---- values stated for single points ----------------------------------

  void put_row(int i, int from, const std::vector<int>& vals) {
    for (std::size_t j = 0; j < vals.size(); ++j) set(i, from + static_cast<int>(j), vals[j], true);
  }

  // Every row, column and value that a fact file of the family states,
  // in D10's numbering, but those the plan leaves to the layers.
  void stated_values() {
    const std::map<std::string, const std::vector<int>*> map_of = {
        {"D10", nullptr}, {"D19", &maps.d19}, {"D20", &maps.d20}, {"D21", &maps.d21}, {"D22", &maps.d22}};
    for (const auto& [name, file] : facts) {
      const std::vector<int>* m = map_of.at(name);
      auto point = [&](int j) { return m ? m->at(j - 1) : j; };
      for (const Json& f : file.at("facts")) {
        if (not_fixed.count(name + ":" + f.at("id").get<std::string>())) continue;
        const std::string kind = f.at("kind");
        if (kind == "row") {
          int k = f.at("from");
          for (const Json& v : f.at("values")) set(point(f.at("point")), k++, milli(v), true);
        } else if (kind == "column") {
          int j = f.at("from");
          for (const Json& v : f.at("values")) set(point(j++), f.at("input"), milli(v), true);
        } else if (kind == "value") {
          set(point(f.at("point")), f.at("input"), milli(f.at("value")), true);
        }
      }
    }
    set(23, 117, 3500, true);  // the only 3.5 of input 117
    for (int i : {96, 122, 38}) set(i, 37, 700, true);  // the only 0.7s of input 37
    // The rows other sets share with D10, as their recipes make them: a
    // stated cell they meet must agree.
    for (const D10Cell& c : held_cells) {
      const int v = static_cast<int>(std::lround(c.value * 1000.0));
      if (is_fixed(c.point, c.input) && d.at(c.point, c.input) != v)
        throw std::runtime_error("D10: a counterpart cell " + std::to_string(c.point) + ":" + std::to_string(c.input) + " clashes with a stated value");
      set(c.point, c.input, v, true);
    }
  }

  // May input k of point i take value `milli` without breaking a rule that
  // restricts where single levels occur?
  bool allowed(int i, int k, int milli) const {
    if (k == 117 && milli == 3500) return i == 23;
    if (k == 37 && milli == 700) return i == 96 || i == 122 || i == 38;
    if (k == 3 && milli == 1500) return contains(carriers3, i);
    if (k == 30 && milli == 1000) return contains(carriers30, i);
    if (k == 116 && milli == 2300) return contains(carriers116, i);
    return true;
  }

  // A level of input k near relative position x, avoiding both bounds.
  int interior_level(int k, double x) {
    int n = steps(k);
    // Reflect at the ends, so that no level near a bound gathers the excess.
    for (int r = 0; r < 4 && (x < 0 || x > 1); ++r) x = x < 0 ? -x : 2 - x;
    int l = static_cast<int>(std::lround(x * n));
    return std::clamp(l, 1, n - 1);
  }

  double spread_draw() {
    double r = rng.uni();
    double z = rng.uni() < knobs.early_arcsine ? std::sin(M_PI * (r - 0.5)) : 2 * r - 1;
    return z * knobs.early_spread;
  }

  // An ordinary point: `nl` inputs at the lower bound, `nu` at the upper,
  // the rest spread about mean position mu.
  void ordinary_point(int i, double mu, int nl, int nu) {
    std::vector<int> free;
    for (int k = 1; k <= K; ++k) {
      if (is_fixed(i, k)) {
        nl -= d.at(i, k) == lo(k);
        nu -= d.at(i, k) == hi(k);
      } else {
        free.push_back(k);
      }
    }
    rng.shuffle(free);
    for (int k : free) {
      int v;
      if (nl > 0 && allowed(i, k, lo(k))) {
        v = lo(k);
        --nl;
      } else if (nu > 0 && allowed(i, k, hi(k))) {
        v = hi(k);
        --nu;
      } else {
        do v = level(k, interior_level(k, mu + spread_draw()));
        while (!allowed(i, k, v));
      }
      set(i, k, v);
    }
  }

  int draw_count(const std::vector<double>& p) {
    double r = rng.uni(), c = 0;
    for (std::size_t j = 0; j < p.size(); ++j)
      if ((c += p[j]) > r) return static_cast<int>(j);
    return static_cast<int>(p.size()) - 1;
  }

  void early_points() {
    const std::vector<double> plow = {0.06, 0.12, 0.17, 0.19, 0.16, 0.12, 0.08, 0.05, 0.03, 0.01, 0.01};
    const std::vector<double> pup = {0.07, 0.14, 0.2, 0.2, 0.15, 0.11, 0.07, 0.04, 0.01, 0.01};
    for (int i : early) {
      double mu = knobs.early_mu + 0.11 * rng.uni();
      int nl = draw_count(plow), nu = draw_count(pup);
      if (i == 2) mu = 0.29, nl = 51, nu = 3;
      if (i == 6 || i == 121) mu = 0.36, nl = 9;
      if (i == 316) nl = 6, nu = 6;
      if (i == 313 || i == 314 || i == 315) mu = 0.5;
      if (i == 332) nl = 8, nu = 6;
      ordinary_point(i, mu, nl, nu);
    }
    // The carriers of the levels that D19 lacks hold them.
    for (int i : carriers3) set(i, 3, 1500, true);
    for (int i : carriers30) set(i, 30, 1000, true);
    for (int i : carriers116) set(i, 116, 2300, true);
    point_316();
  }

  // Moves interior values of point i by one step (by `step` milli) until
  // its mean position rounds to `target` at four places; grid values stay
  // interior, stated values stay.
  bool tune_mean(int i, double target, int step = 50) {
    for (int guard = 0; guard < 20000; ++guard) {
      double m = mean_position(d, i);
      if (rounds_to(m, target, 4)) return true;
      int dir = m < target ? 1 : -1;
      int k = rng.range(1, K);
      if (is_fixed(i, k) || contains(kTen, i)) continue;
      int v = d.at(i, k), nv = v + dir * step;
      // Within one step of the target only the narrow inputs (122-124)
      // still move; exact_mean() then settles the last digit.
      double gap = std::abs(target - m) * K * width_milli(k);
      if (gap < step && std::abs(target - m) > 0.00005 && width_milli(k) >= 1500) continue;
      if (v == lo(k) || v == hi(k) || nv <= lo(k) || nv >= hi(k) || !allowed(i, k, nv) || !fits_neighbourhood(i, k, nv)) continue;
      d.at(i, k) = nv;
      if (std::abs(mean_position(d, i) - target) > std::abs(m - target)) d.at(i, k) = v;
    }
    return false;
  }

  // Brings the mean position of point i to `target` at four places with
  // pairs of opposite steps in inputs of different widths (step milli each).
  void exact_mean(int i, double target, int step) {
    for (int guard = 0; guard < 200 && !rounds_to(mean_position(d, i), target, 4); ++guard) {
      double m = mean_position(d, i), best = std::abs(m - target);
      int bk1 = 0, bk2 = 0, bs1 = 0, bs2 = 0;
      for (int k1 = 1; k1 <= K; ++k1)
        for (int k2 = k1; k2 <= K; ++k2)
          for (int s1 : {-1, 1})
            for (int s2 : {-1, 0, 1}) {
              if (k1 == k2 && s2 != 0) continue;
              auto ok = [&](int k, int sg) {
                int v = d.at(i, k), nv = v + sg * step;
                return sg == 0 || (!is_fixed(i, k) && v != lo(k) && v != hi(k) && nv > lo(k) && nv < hi(k) && allowed(i, k, nv) &&
                                   fits_neighbourhood(i, k, nv));
              };
              if (!ok(k1, s1) || !ok(k2, s2)) continue;
              double nm = m + (s1 * step / double(width_milli(k1)) + s2 * step / double(width_milli(k2))) / K;
              if (std::abs(nm - target) < best) best = std::abs(nm - target), bk1 = k1, bk2 = k2, bs1 = s1, bs2 = s2;
            }
      if (!bk1) return;
      d.at(i, bk1) += bs1 * step;
      d.at(i, bk2) += bs2 * step;
    }
  }

  // Point 316 holds multiples of 0.1 in every input but 87 (1.45) and 96 (0.75).
  void point_316() {
    for (int k = 1; k <= K; ++k) {
      int v = d.at(316, k);
      if (v % 100) v += (v + 50 < hi(k) && allowed(316, k, v + 50) && (rng.uni() < 0.5 || !allowed(316, k, v - 50))) ? 50 : -50;
      d.at(316, k) = v;
    }
    d.at(316, 87) = 1450;
    d.at(316, 96) = 750;
    fixed[316][87] = fixed[316][96] = 1;
    tune_mean(316, 0.4952, 100);
    exact_mean(316, 0.4952, 100);
    for (int k = 1; k <= K; ++k) fixed[316][k] = 1;
  }

  // ---- the late block: points 311-544 ------------------------------------

  // Each input gathers in one part of its range in the late block: a home
  // level, a weight for lower-bound values and one for upper-bound values.
  void late_profile() {
    late_home.assign(K + 1, 0);
    late_wlow.assign(K + 1, 0);
    late_wup.assign(K + 1, 0);
    for (int k = 1; k <= K; ++k) {
      double r = rng.uni();
      int n = steps(k);
      if (r < knobs.late_lowfrac) {  // gathers at the lower bound
        late_wlow[k] = 1.0;
        late_wup[k] = 0.02;
        late_home[k] = std::max(1, static_cast<int>(n * (0.05 + 0.15 * rng.uni())));
      } else if (r < 0.85) {  // about an interior value
        late_wlow[k] = knobs.late_other;
        late_wup[k] = 0.1;
        late_home[k] = static_cast<int>(n * (0.2 + 0.5 * rng.uni()));
      } else {  // towards the upper bound
        late_wlow[k] = 0.08;
        late_wup[k] = 1.0;
        late_home[k] = static_cast<int>(n * (0.7 + 0.2 * rng.uni()));
      }
      late_home[k] = std::clamp(static_cast<int>(late_home[k] * knobs.late_home), 1, n - 1);
    }
    late_wlow[11] = 12.0;
    late_wlow[21] = 6.0;
    late_wlow[37] = 0.0;
    late_home[37] = 26;  // 2.0
    late_wlow[63] = 0.05;
    late_wup[63] = 6.0;
    late_wup[117] = 0.0;
  }

  // Draws `n` distinct inputs with the given weights, skipping `taken`.
  std::vector<int> weighted_inputs(int n, const std::vector<double>& w, const std::vector<char>& taken) {
    std::vector<int> out;
    std::vector<double> ww(w);
    for (int k = 1; k <= K; ++k)
      if (taken[k]) ww[k] = 0;
    for (int j = 0; j < n; ++j) {
      double tot = 0;
      for (int k = 1; k <= K; ++k) tot += ww[k];
      if (tot <= 0) break;
      double r = rng.uni() * tot;
      int k = 1;
      for (; k < K; ++k)
        if ((r -= ww[k]) < 0) break;
      out.push_back(k);
      ww[k] = 0;
    }
    return out;
  }

  void late_point(int i, int nl, int nu) {
    std::vector<char> taken(K + 1, 0);
    for (int k = 1; k <= K; ++k)
      if (is_fixed(i, k)) {
        taken[k] = 1;
        nl -= d.at(i, k) == lo(k);
        nu -= d.at(i, k) == hi(k);
      }
    // Late points lie close together: a late point keeps the bounds and
    // values of the point before it in a share of its inputs.
    int parent = i - 1;
    while (parent > 311 && !contains(late, parent)) --parent;
    bool copy = knobs.late_mut < 1.0 && parent > 311 && contains(late, parent);
    if (copy)
      for (int k = 1; k <= K && nl > 0; ++k)
        if (!taken[k] && d.at(parent, k) == lo(k) && rng.uni() > knobs.late_mut && allowed(i, k, lo(k))) {
          set(i, k, lo(k));
          taken[k] = 1;
          --nl;
        }
    std::vector<double> wlow = late_wlow;
    if (i == 544)  // the family's values: few lower bounds, so that point 311 can hold them
      for (int k : fam65_inputs) wlow[k] = 0;
    for (int k : weighted_inputs(std::max(nl, 0), wlow, taken)) {
      if (!allowed(i, k, lo(k))) continue;
      set(i, k, lo(k));
      taken[k] = 1;
    }
    for (int k : weighted_inputs(std::max(nu, 0), late_wup, taken)) {
      if (!allowed(i, k, hi(k))) continue;
      set(i, k, hi(k));
      taken[k] = 1;
    }
    for (int k = 1; k <= K; ++k) {
      if (taken[k]) continue;
      if (copy && rng.uni() > knobs.late_mut && !is_fixed(i, k)) {
        int pv = d.at(parent, k);
        if (pv != lo(k) && pv != hi(k) && allowed(i, k, pv)) {
          set(i, k, pv);
          continue;
        }
      }
      int v;
      do {
        double z = (rng.uni() + rng.uni() + rng.uni() - 1.5) * 2 * knobs.late_noise;
        int l = std::clamp(late_home[k] + static_cast<int>(std::lround(z)), 1, steps(k) - 1);
        v = level(k, l);
      } while (!allowed(i, k, v));
      set(i, k, v);
    }
    if (i >= 418) set(i, 21, 700, true);
    if (i >= 531) set(i, 63, 2200, true);
  }

  int late_lower_target(int i) {
    double m = i <= 350 ? 16.3 : i <= 450 ? 28.4 : i <= 500 ? 39.3 : 38.6;
    m += 1.5;  // the family's values and the fits take some back
    double sd = i <= 350 ? 4 : 7;
    int c = static_cast<int>(std::lround(m + sd * (rng.uni() + rng.uni() + rng.uni() - 1.5) * 2));
    return std::clamp(c, 8, 56);
  }

  void late_points() {
    late_profile();
    for (int i : late) {
      int nl = late_lower_target(i), nu = rng.range(1, 11);
      if (i == 497) nl = 59;
      if (i == 378) nu = 16;
      if (i == 311 || i == 312) nl = 6, nu = 4;
      if (i == 325) nl = 10, nu = 4;
      late_point(i, nl, nu);
    }
    family();
  }

  // The point family: 40 points hold point 544's values in 65 inputs, 43 in
  // 58 of them, 49 in 21 of them. Points 411 and 478 differ in 12 inputs.
  void family() {
    // Points 544 and 411 share 63 inputs and both have a stated mean
    // position; 411's free inputs all have width 1.5, so the family's values
    // in the wider inputs 67 and 113 are chosen to let both means round.
    for (int k : fam65_inputs) fixed[411][k] = 1;
    fixed[411][114] = fixed[411][115] = 1;
    std::vector<int> row544(K + 1), row411(K + 1);
    for (int k = 1; k <= K; ++k) row544[k] = d.at(544, k), row411[k] = d.at(411, k);
    for (int trial = 0; trial < 49; ++trial) {
      for (int k = 1; k <= K; ++k) d.at(544, k) = row544[k], d.at(411, k) = row411[k];
      int s67 = trial % 7 - 3, s113 = trial / 7 - 3;
      for (auto [k, st] : {std::pair{67, s67}, std::pair{113, s113}}) {
        int v = d.at(544, k) + 50 * st;
        if (v > lo(k) && v < hi(k)) d.at(544, k) = v;
      }
      tune_mean(544, 0.3318);
      exact_mean(544, 0.3318, 50);
      for (int k : fam65_inputs) d.at(411, k) = d.at(544, k);
      d.at(411, 114) = 2850;
      d.at(411, 115) = 2000;
      tune_mean(411, 0.4203);
      exact_mean(411, 0.4203, 50);
      if (rounds_to(mean_position(d, 544), 0.3318, 4) && rounds_to(mean_position(d, 411), 0.4203, 4)) break;
    }
    for (int k = 1; k <= K; ++k) fixed[544][k] = 1;
    for (int k : fam65_inputs) set(411, k, d.at(544, k), true);
    set(411, 114, 2850, true);
    set(411, 115, 2000, true);
    for (int p : fam65)
      for (int k : fam65_inputs) set(p, k, d.at(544, k), true);
    // 411 and 478: the 63 family inputs but 114 and 115.
    for (int p : {411, 478}) {
      for (int k : fam65_inputs) set(p, k, d.at(544, k), true);
      set(p, 114, 2850, true);
      set(p, 115, 2000, true);
    }
    for (int k = 1; k <= K; ++k) fixed[411][k] = 1;
    std::vector<int> a = {42, 43, 44, 45, 49, 50, 52, 82, 83, 85, 86, 89};
    for (int k = 1; k <= K; ++k)
      if (!contains(fam65_inputs, k) && !contains(a, k)) set(478, k, d.at(411, k), true);
    for (int k : a) {
      int v411 = d.at(411, k), n = steps(k), l = (v411 - lo(k)) / 50;
      int l2 = l - 4 >= 1 ? l - 4 : l + 4;  // below 411, the highest of the late block
      set(478, k, level(k, std::clamp(l2, 0, n)), true);
    }
    // 453: equal to 478 but in five family inputs, 11 other inputs and the
    // pair's inputs as counted: 7 like 478, 4 like 411, 1 like neither.
    std::vector<int> famfree;  // family inputs that 453 does not hold
    for (int k : {9, 36, 55, 60, 122}) famfree.push_back(k);
    for (int k = 1; k <= K; ++k) {
      if (contains(famfree, k)) continue;
      set(453, k, d.at(478, k), true);
    }
    for (int k : famfree) set(453, k, shifted(453, k, 3), true);
    for (int j = 0; j < 12; ++j) {
      int k = a[j];
      if (j < 7) set(453, k, d.at(478, k), true);
      else if (j < 11) set(453, k, d.at(411, k), true);
      else set(453, k, shifted(453, k, 2), true);
    }
    int changed = 0;
    for (int k = 1; k <= K && changed < 11; ++k) {
      if (contains(fam65_inputs, k) || contains(a, k) || k % 5 != 1) continue;
      set(453, k, shifted(453, k, 3), true);
      ++changed;
    }
    for (int p : {325, 334, 352, 372, 396, 406})
      for (int k : fam21_inputs) set(p, k, d.at(544, k), true);
    nearest_grid_pair();
  }

  // Points 428 and 520 are the nearest grid points of D22: 27 inputs apart,
  // 12 by one step and 15 by three (0.6062 in physical units).
  void nearest_grid_pair() {
    for (int k = 1; k <= K; ++k) set(520, k, d.at(428, k), true);
    std::vector<int> ks;
    for (int k = 1; k <= K; ++k) {
      int v = d.at(428, k);
      if (k != 21 && k != 63 && v - 150 > lo(k) && v + 150 < hi(k) && k != 37) ks.push_back(k);
    }
    rng.shuffle(ks);
    for (int j = 0; j < 27; ++j) {
      int k = ks[j], s3 = j < 12 ? 1 : 3;
      set(520, k, d.at(428, k) + (j % 2 ? 50 : -50) * s3, true);
    }
    for (int k = 1; k <= K; ++k) fixed[428][k] = 1;
  }

  // Input k of point i moved by s steps away from its value, inside the range
  // and different from it.
  int shifted(int i, int k, int s) {
    int v = d.at(i, k);
    int up = v + 50 * s, down = v - 50 * s;
    if (up <= hi(k) && (rng.uni() < 0.5 || down < lo(k))) return up;
    return down >= lo(k) ? down : lo(k) + 50;
  }

  // ---- the neighbourhood of point 406 -------------------------------------

  // Point 406 and 21 points within 0.15 of it in every input; every other
  // point differs from 406 by more than 1.1 in some input, because 406 sits
  // at the upper bound of six inputs where the late block gathers low.
  void neighbourhood() {
    std::vector<char> taken(K + 1, 0);
    for (int k = 1; k <= K; ++k) taken[k] = contains(fam65_inputs, k) || k > 112;
    std::vector<std::pair<double, int>> low;
    for (int k = 1; k <= K; ++k)
      if (!taken[k] && late_wlow[k] >= 1.0 && k != 11 && k != 21) low.push_back({rng.uni(), k});
    std::sort(low.begin(), low.end());
    sig_inputs.clear();
    for (int j = 0; j < 6; ++j) sig_inputs.push_back(low[j].second);
    late_point(406, 14, 3);
    for (int k : fam21_inputs) set(406, k, d.at(544, k), true);
    for (int k : sig_inputs) set(406, k, hi(k), true);
    for (int p : nbh) {
      if (p == 406) continue;
      bool differs_in_family = false;
      do {
        for (int k = 1; k <= K; ++k) {
          int c = d.at(406, k);
          int s = contains(sig_inputs, k) ? -rng.range(0, 3) : rng.range(-3, 3);
          int v = std::clamp(c + 50 * s, lo(k), hi(k));
          if (!allowed(p, k, v)) v = c;
          set(p, k, v);
        }
        differs_in_family = false;
        for (int k : fam21_inputs) differs_in_family |= d.at(p, k) != d.at(406, k);
      } while (!differs_in_family);
    }
    // Every point outside the neighbourhood is low in one of the six inputs.
    for (int i = 1; i <= N; ++i) {
      if (contains(nbh, i) || contains(kTen, i)) continue;
      bool far = false;
      for (int k = 1; k <= K && !far; ++k) far = std::abs(d.at(i, k) - d.at(406, k)) >= 1150;
      if (far) continue;
      for (int k : sig_inputs)
        if (!is_fixed(i, k)) {
          set(i, k, lo(k) + 50 * rng.range(0, 4));
          break;
        }
    }
  }

  // ---- the ten three-decimal points ----------------------------------------

  std::vector<int> centre;        // the cluster's centre, per input
  std::vector<int> group_of;      // tied group of an input, -1 if none
  std::vector<std::vector<char>> on_grid_slot;  // [point index 0..9][input]
  std::vector<int> dk_target;     // distinct off-grid values wanted per input

  int ten_index(int p) const { return static_cast<int>(std::find(kTen.begin(), kTen.end(), p) - kTen.begin()); }

  // Inputs of a tied group move together: returns the inputs tied to k.
  std::vector<int> tied(int k) const {
    if (group_of[k] < 0) return {k};
    return kGroups[group_of[k]];
  }

  std::vector<int> low_in, high_in;  // inputs where the cluster sits at a bound

  void cluster_layout() {
    group_of.assign(K + 1, -1);
    for (std::size_t g = 0; g < kGroups.size(); ++g)
      for (int k : kGroups[g]) group_of[k] = static_cast<int>(g);
    centre.assign(K + 1, 0);
    // 14 inputs where the cluster sits at the lower bound and 6 at the upper,
    // so that its grid values can be bounds.
    std::vector<int> free_inputs;
    for (int k = 11; k <= 111; ++k)
      if (group_of[k] < 0 && k != 37 && k != 30 && k != 12 && k != 13 && k != 16) free_inputs.push_back(k);
    rng.shuffle(free_inputs);
    // These 17 inputs are also the ones with few distinct values.
    low_in.assign(free_inputs.begin(), free_inputs.begin() + 12);
    high_in.assign(free_inputs.begin() + 12, free_inputs.begin() + 17);
    for (int k = 1; k <= K; ++k) {
      double r;
      if (contains(low_in, k)) r = 0.0;
      else if (contains(high_in, k)) r = 1.0;
      else {
        // Away from where the late block gathers.
        double home = double(late_home[k]) / steps(k);
        r = late_wlow[k] >= 1.0 ? 0.27 + 0.28 * rng.uni() : home > 0.5 ? 0.1 + 0.18 * rng.uni() : 0.3 + 0.28 * rng.uni();
      }
      centre[k] = lo(k) + static_cast<int>(r * width_milli(k));
    }
    for (std::size_t g = 0; g < kGroups.size(); ++g)
      for (int k : kGroups[g]) centre[k] = centre[kGroups[g][0]];
    // Point 4's stated values pull the centre in those inputs.
    for (int k = 1; k <= 10; ++k) centre[k] = d.at(4, k) + rng.range(-40, 40);
    for (int k = 114; k <= 124; ++k) centre[k] = d.at(4, k) + rng.range(-40, 40);
    centre[2] = centre[3];  // inputs 2 and 3 are both 0.726 at point 4
    for (int k : kGroups[0]) centre[k] = centre[2];
    centre[29] = centre[7];
    for (int k : {12, 13, 117}) centre[k] = 1573 + rng.range(-30, 30);
    for (int k : kGroups[2]) centre[k] = centre[12];
    centre[16] = 1572 + rng.range(-30, 30);
    for (int k : kGroups[3]) centre[k] = centre[16];
    centre[9] = 1860;
    centre[121] = 3060;
    centre[122] = centre[123] = 1930;
    centre[112] = 2200;
    for (int k = 1; k <= K; ++k)
      if (!contains(low_in, k) && !contains(high_in, k)) centre[k] = std::clamp(centre[k], lo(k) + 60, hi(k) - 60);
  }

  // Half-width of the off-grid offsets of a point about the centre.
  int offset_half(int p, int k) const {
    double sc = knobs.cluster_scale;
    if (p == 11 || p == 53 || p == 207 || p == 24 || p == 17) return static_cast<int>(45 * sc);
    if (p == 13 || p == 37) return static_cast<int>(100 * sc);
    return static_cast<int>(std::min(0.18 * width_milli(k), 300.0) * sc);  // 4, 9, 21: the outer points
  }

  // The outer points lie to either side: 21 lowest, 9 highest on average.
  int outer_bias(int p, int k) const {
    if (p == 21) return static_cast<int>(-0.08 * width_milli(k));
    if (p == 9) return static_cast<int>(0.05 * width_milli(k));
    return 0;
  }

  // An off-grid value about the centre of input k for point p.
  int cluster_value(int p, int k) {
    int h = std::max(offset_half(p, k), 2);
    int v;
    if (contains(low_in, k)) v = lo(k) + rng.range(1, 2 * h);
    else if (contains(high_in, k)) v = hi(k) - rng.range(1, 2 * h);
    else v = centre[k] + rng.range(-h, h) + outer_bias(p, k);
    v = std::clamp(v, std::max(lo(k) + 1, 701), std::min(hi(k) - 1, 3926));
    if (v % 50 == 0) v += v + 1 < std::min(hi(k), 3926) ? 1 : -1;
    return v;
  }

  void ten_points() {
    cluster_layout();
    on_grid_slot.assign(10, std::vector<char>(K + 1, 0));
    std::vector<int> slot_use(K + 1, 0);
    for (int t = 0; t < 10; ++t) {
      int p = kTen[t];
      auto& slot = on_grid_slot[t];
      int nl = ten_lower(p), nu = ten_upper(p);
      int want = 124 - kTenOff[t];
      if (p != 24) slot[112] = 1, --want, --nu;
      if (p == 4) slot[122] = slot[123] = 1, want -= 2, nu -= 2;
      if (p == 21) slot[121] = 1, --want;  // 3.4, the top of the cluster in input 121
      std::vector<int> lows(low_in), highs(high_in), mids;
      rng.shuffle(lows);
      rng.shuffle(highs);
      for (int k = 11; k <= 111; ++k)
        if (group_of[k] < 0 && !contains(low_in, k) && !contains(high_in, k) && k != 30 && k != 13) mids.push_back(k);
      rng.shuffle(mids);
      // Interior grid values go to the inputs that have the fewest so far.
      std::stable_sort(mids.begin(), mids.end(), [&](int a, int b) { return slot_use[a] < slot_use[b]; });
      if (p == 53) {  // the same bounds as point 11, its nearest neighbour
        for (int k = 1; k <= K; ++k)
          if (on_grid_slot[ten_index(11)][k] == 1 && k != 112) slot[k] = 1, set(p, k, d.at(11, k)), --want;
        nl = nu = 0;
      }
      for (int j = 0; j < nl; ++j) slot[lows[j]] = 1, set(p, lows[j], lo(lows[j])), --want;
      for (int j = 0; j < nu; ++j) slot[highs[j]] = 1, set(p, highs[j], hi(highs[j])), --want;
      for (int j = 0; j < want; ++j) slot[mids[j]] = 2, ++slot_use[mids[j]];  // interior grid values
    }
    for (int t = 0; t < 10; ++t) {
      int p = kTen[t];
      for (int k = 1; k <= K; ++k) {
        if (group_of[k] >= 0 && kGroups[group_of[k]][0] != k) continue;
        if (is_fixed(p, k) || on_grid_slot[t][k] == 1) continue;
        int v = cluster_value(p, k);
        if (p == 53) v = d.at(11, k) == lo(k) || d.at(11, k) == hi(k) ? d.at(11, k) : d.at(11, k) + rng.range(-9, 9);
        if (on_grid_slot[t][k] == 2) {
          v = snap_to_grid(k, v);
          if (v == lo(k)) v += 50;
          if (v == hi(k)) v -= 50;
        } else if (v % 50 == 0) {
          v += 1;
        }
        for (int kk : tied(k)) set(p, kk, v);
      }
    }
    // Points 24 and 207 hold the same value in 48 inputs.
    int shared = 0, t24 = ten_index(24), t207 = ten_index(207);
    for (int k = 1; k <= K && shared < 48; ++k) {
      if (group_of[k] >= 0 || k == 112 || on_grid_slot[t24][k] || on_grid_slot[t207][k]) continue;
      set(24, k, d.at(207, k));
      ++shared;
    }
    // Stated values of the cluster.
    for (int k : {12, 13, 117}) set(9, k, 1573, true);
    for (int k : kGroups[2]) set(9, k, 1573, true);
    for (int k : kGroups[3]) set(9, k, 1572, true);
    set(53, 9, 1823, true);
    set(24, 112, 2199, true);
    for (int p : kTen)
      if (p != 24) set(p, 112, 2200, true);
    set(9, 121, 2743, true);
    set(21, 121, 3400, true);
    tie_groups();
    shift_mean(21, 0.334);
    shift_mean(4, 0.418);
  }

  // Moves the off-grid values of cluster point p together until its mean
  // position reaches `target`, within the limits on the spread of each input.
  void shift_mean(int p, double target) {
    for (int guard = 0; guard < 40 && std::abs(mean_position(d, p) - target) > 0.002; ++guard) {
      int dir = mean_position(d, p) < target ? 1 : -1;
      for (int k = 1; k <= K; ++k) {
        if (is_fixed(p, k) || !is_off(p, k) || (group_of[k] >= 0 && kGroups[group_of[k]][0] != k)) continue;
        int old = d.at(p, k), v = old + dir * std::max(1, width_milli(k) / 100);
        if (v % 50 == 0) v += dir;
        if (v < std::max(lo(k) + 1, 701) || v > std::min(hi(k) - 1, 3926)) continue;
        for (int kk : tied(k)) d.at(p, kk) = v;
        bool ok = true;
        for (int kk : tied(k)) ok &= input_ok(kk);
        if (!ok)
          for (int kk : tied(k)) d.at(p, kk) = old;
      }
    }
  }

  // In each three-decimal point the inputs of a tied group hold one value:
  // a stated value of the group if there is one, else the group's first.
  void tie_groups() {
    for (int p : kTen)
      for (const auto& g : kGroups) {
        int src = g[0];
        for (int k : g)
          if (is_fixed(p, k)) src = k;
        bool fix = is_fixed(p, src);
        for (int k : g) set(p, k, d.at(p, src), fix);
      }
  }

  // Inputs at a bound in each three-decimal point (over the nine of D22,
  // lower: least 0, median 6, most 11; upper: 0, 4, 5), input 112 included.
  static int ten_lower(int p) {
    switch (p) {
      case 4: return 5; case 9: return 4; case 11: return 6; case 13: return 5; case 17: return 2;
      case 21: return 11; case 24: return 7; case 37: return 7; case 53: return 6; default: return 0;
    }
  }
  static int ten_upper(int p) {
    switch (p) {
      case 4: return 3; case 9: return 4; case 11: return 4; case 13: return 3; case 17: return 2;
      case 21: return 5; case 24: return 0; case 37: return 4; case 53: return 4; default: return 5;
    }
  }

  int snap_to_grid(int k, int v) const {
    int l = static_cast<int>(std::lround((v - lo(k)) / 50.0));
    return level(k, std::clamp(l, 0, steps(k)));
  }

  // ---- fitting the cluster ------------------------------------------------
  //
  // A local search over the off-grid values of the ten points (grid values
  // and stated values stay) that brings the distinct counts, the two-decimal
  // counts, the shared values and the distances to their stated figures,
  // never leaving the limits on the per-input spread.

  std::vector<int> low_distinct_inputs;  // the 17 inputs of width 1.5 with few distinct values

  int nine_two_decimals(int p) const {
    switch (p) {
      case 4: return 8; case 9: return 11; case 11: return 8; case 21: return 24; case 17: return 7;
      case 24: return 7; case 37: return 4; case 53: return 8; case 207: return 11; default: return -1;
    }
  }

  bool is_off(int p, int k) const { return d.at(p, k) % 50 != 0; }

  void choose_distinct_targets() {
    std::vector<std::pair<int, int>> by_n;
    for (int k = 1; k <= 112; ++k) {
      if (k == 10 || k == 67 || k == 112 || k == 3 || k == 30 || group_of[k] >= 0) continue;
      int n = 0;
      for (int p : kTen) n += is_off(p, k);
      by_n.push_back({n, k});
    }
    low_distinct_inputs = low_in;
    low_distinct_inputs.insert(low_distinct_inputs.end(), high_in.begin(), high_in.end());
  }

  // How far the distinct count of input k is from what it must be.
  int distinct_miss(int k, int dk) const {
    auto band = [&](int a, int b) { return std::max(0, a - dk) + std::max(0, dk - b); };
    switch (k) {
      case 10: case 114: case 118: case 119: return band(10, 10);
      case 67: case 113: case 115: case 116: case 121: case 124: return band(9, 9);
      case 120: return band(8, 8);
      case 117: return band(4, 4);
      case 122: return band(3, 3);
      case 123: return band(5, 5);
      case 112: return band(1, 1);
      case 3: case 30: return band(9, 10);
      default: return contains(low_distinct_inputs, k) ? band(1, 7) : band(8, 10);
    }
  }

  // Largest allowed difference in input k between points p and q.
  int max_diff(int p, int q, int k) const {
    static const std::vector<int> five = {207, 11, 24, 53, 17}, seven = {207, 11, 13, 24, 53, 17, 37};
    int lim = static_cast<int>(0.39 * width_milli(k));
    if (p != 13 && q != 13) lim = std::min(lim, 657);
    if (contains(seven, p) && contains(seven, q)) lim = std::min(lim, 233);
    if (contains(five, p) && contains(five, q)) lim = std::min(lim, 106);
    return lim;
  }

  bool input_ok(int k) const {
    for (int a = 0; a < 10; ++a)
      for (int b = a + 1; b < 10; ++b)
        if (std::abs(d.at(kTen[a], k) - d.at(kTen[b], k)) > max_diff(kTen[a], kTen[b], k)) return false;
    if (k == 121)
      for (int p : kTen)
        if (d.at(p, k) < 2743 || d.at(p, k) > 3400) return false;
    return true;
  }

  double cluster_cost(bool verbose = false) const {
    double c = 0;
    // Distinct values: per input, whole table, nine of D22, two decimals.
    static std::vector<int> seen(4300), seen9(4300), seen2(4300);
    std::fill(seen.begin(), seen.end(), 0);
    std::fill(seen9.begin(), seen9.end(), 0);
    std::fill(seen2.begin(), seen2.end(), 0);
    int dist_miss = 0, unique13 = 0, const9 = 0;
    for (int k = 1; k <= K; ++k) {
      int vals[10], n = 0;
      for (int p : kTen) {
        int v = d.at(p, k);
        if (v % 50 == 0) continue;
        bool dup = false;
        for (int j = 0; j < n; ++j) dup |= vals[j] == v;
        if (!dup) vals[n++] = v;
        seen[v] = 1;
        if (p != 13) seen9[v] = 1;
        if (v % 10 == 0) seen2[v] = 1;
      }
      dist_miss += distinct_miss(k, n);
      if (is_off(13, k)) {
        bool u = true;
        for (int p : kTen)
          if (p != 13 && d.at(p, k) == d.at(13, k)) u = false;
        unique13 += u;
      }
      bool cst = true;
      for (int p : kTen)
        if (p != 13 && d.at(p, k) != d.at(4, k)) cst = false;
      const9 += cst;
    }
    // Nine of D22: 116 has 8 distinct off-grid values, 122 three, 123 four.
    auto nine_distinct = [&](int k) {
      std::set<int> st;
      for (int p : kTen)
        if (p != 13 && is_off(p, k)) st.insert(d.at(p, k));
      return static_cast<int>(st.size());
    };
    int miss9 = std::abs(nine_distinct(116) - 8) + std::abs(nine_distinct(122) - 3) + std::abs(nine_distinct(123) - 4);
    int g = 0, g9 = 0, g2 = 0;
    for (int v = 0; v < 4300; ++v) g += seen[v], g9 += seen9[v], g2 += seen2[v];
    c += 4.0 * dist_miss + 6.0 * miss9 + std::abs(g - 653) + std::abs(g9 - 612) + std::abs(g2 - 57) + std::abs(unique13 - 106) +
         5.0 * const9;
    // Two-decimal values per point.
    int two_miss = 0;
    for (int p : kTen) {
      int want = nine_two_decimals(p);
      if (want < 0) continue;
      int n = 0;
      for (int k = 1; k <= K; ++k) n += is_off(p, k) && d.at(p, k) % 10 == 0;
      two_miss += std::abs(n - want);
    }
    c += 2.0 * two_miss;
    // Shared values among the nine.
    int share_miss = 0;
    for (int a = 0; a < 10; ++a)
      for (int b = a + 1; b < 10; ++b) {
        int p = kTen[a], q = kTen[b];
        if (p == 13 || q == 13) continue;
        int n = 0;
        for (int k = 1; k <= K; ++k) n += d.at(p, k) == d.at(q, k);
        bool first12 = (p == 4 || p == 9 || p == 11) && (q == 4 || q == 9 || q == 11);  // D22 points 1-12
        if ((p == 24 && q == 207) || (p == 207 && q == 24)) share_miss += std::abs(n - 48);
        else share_miss += std::max(0, n - (first12 ? 5 : 16));
      }
    c += 2.0 * share_miss;
    // Distances.
    double rel[10][10], phy[10][10];
    for (int a = 0; a < 10; ++a)
      for (int b = a + 1; b < 10; ++b) {
        rel[a][b] = rel[b][a] = std::sqrt(dist2(d, kTen[a], kTen[b], false));
        phy[a][b] = phy[b][a] = std::sqrt(dist2(d, kTen[a], kTen[b], true));
      }
    double mean = 0, mx = 0;
    for (int a = 0; a < 10; ++a)
      for (int b = a + 1; b < 10; ++b) mean += rel[a][b], mx = std::max(mx, rel[a][b]);
    mean /= 45;
    int i11 = ten_index(11), i53 = ten_index(53), i17 = ten_index(17), i37 = ten_index(37);
    double dc = 0;
    dc += std::max(0.0, std::abs(mean - 0.625) - 0.0003) * 3000;
    dc += std::max(0.0, mx - 1.655) * 100;
    dc += std::max(0.0, std::abs(rel[i11][i53] - 0.091) - 0.0003) * 20000;
    dc += std::max(0.0, std::abs(phy[i11][i53] - 0.1399) - 0.00003) * 20000;
    std::vector<double> nine;
    for (int a = 0; a < 10; ++a)
      for (int b = a + 1; b < 10; ++b)
        if (kTen[a] != 13 && kTen[b] != 13) nine.push_back(phy[a][b]);
    std::sort(nine.begin(), nine.end());
    double d1737 = phy[i17][i37];
    dc += std::max(0.0, std::abs(d1737 - 0.5985) - 0.00003) * 20000;
    dc += std::max(0.0, nine[12] - 0.5985 - 1e-9) * 1000 + std::max(0.0, 0.6150 - nine[13]) * 1000;
    dc += std::max(0.0, nine.back() - 2.49) * 100;
    for (int a = 0; a < 10; ++a) {
      double best = 1e9;
      for (int b = 0; b < 10; ++b)
        if (b != a) best = std::min(best, rel[a][b]);
      if (a != i11 && a != i53 && best <= rel[i11][i53] + 0.002) dc += 10;
    }
    double mmin = 1, mmax = 0;
    for (int p : kTen) {
      double m = mean_position(d, p);
      mmin = std::min(mmin, m), mmax = std::max(mmax, m);
      dc += (std::max(0.0, 0.327 - m) + std::max(0.0, m - 0.423)) * 100;
    }
    dc += (std::max(0.0, mmin - 0.334) + std::max(0.0, 0.416 - mmax)) * 3000;
    int gmin = 0;
    while (gmin < 4300 && !seen[gmin]) ++gmin;
    dc += gmin == 701 ? 0 : 1;
    c += dc;
    if (verbose)
      std::printf("cluster: distinct-miss %d nine-miss %d whole %d/653 nine %d/612 two %d/57 unique13 %d/106 const %d "
                  "two-miss %d share-miss %d mean %.4f max %.4f 11-53 %.4f/%.4f 17-37 %.4f n13 %.4f n14 %.4f dc %.4f\n",
                  dist_miss, miss9, g, g9, g2, unique13, const9, two_miss, share_miss, mean, mx, rel[i11][i53],
                  phy[i11][i53], d1737, nine[12], nine[13], dc);
    return c;
  }

  void fit_cluster(int iters) {
    // The search draws from a stream of its own, so that its length leaves
    // the later stages as they are.
    Rng saved = rng;
    rng = Rng(777);
    choose_distinct_targets();
    double cost = cluster_cost();
    std::vector<std::pair<int, int>> movable;  // (point, head input)
    for (int p : kTen)
      for (int k = 1; k <= K; ++k)
        if ((group_of[k] < 0 || kGroups[group_of[k]][0] == k) && !is_fixed(p, k) && is_off(p, k)) movable.push_back({p, k});
    // With rows held for other sets, a cluster the schedule leaves short of
    // its figures gets as many steps again at the schedule's last temperature.
    const int polish = held_cells.empty() ? 0 : iters;
    double temp = 2.0;
    for (int it = 0; it < iters + polish && cost > 0; ++it) {
      temp = it < iters ? 2.0 * (1.0 - double(it) / iters) + 0.01 : 0.01;
      auto [p, k] = movable[rng.below(static_cast<int>(movable.size()))];
      if (rng.uni() < 0.1) {  // point 53 in a wide input: the 11-53 distances
        static const int wide[] = {10, 67, 113, 116, 118, 119, 120, 121, 124, 114, 115};
        p = 53, k = wide[rng.below(11)];
        if (is_fixed(p, k) || !is_off(p, k)) continue;
      }
      int old = d.at(p, k), v = old;
      int r = rng.below(10);
      if (r < 5) {
        static const int ds[] = {1, 2, 3, 5, 8, 13, 21};
        v += (rng.uni() < 0.5 ? -1 : 1) * ds[rng.below(7)];
      } else if (r < 7) {
        int q = kTen[rng.below(10)];
        v = d.at(q, k);
      } else if (r < 9) {
        int q = kTen[rng.below(10)], k2 = rng.range(1, K);
        v = d.at(q, k2);
      } else if (rng.uni() < 0.9) {
        v = (old / 10 + rng.below(2)) * 10;
      } else {
        v = 701;
      }
      if (v == old || v % 50 == 0 || v < std::max(lo(k), 701) || v > std::min(hi(k), 3926)) continue;
      for (int kk : tied(k)) d.at(p, kk) = v;
      bool ok = true;
      for (int kk : tied(k)) ok &= input_ok(kk);
      double nc = ok ? cluster_cost() : 1e18;
      if (ok && (nc <= cost || rng.uni() < std::exp((cost - nc) / temp))) {
        cost = nc;
      } else {
        for (int kk : tied(k)) d.at(p, kk) = old;
      }
    }
    rng = saved;
    cluster_cost(true);
    for (int k = 1; k <= K; ++k) {
      int n = 0;
      std::set<int> st;
      for (int p : kTen)
        if (is_off(p, k)) st.insert(d.at(p, k)), ++n;
      if (distinct_miss(k, static_cast<int>(st.size()))) std::printf(" input %d: %zu distinct of %d\n", k, st.size(), n);
    }
    for (int p : kTen) std::printf(" %d:%.4f", p, mean_position(d, p));
    std::printf("\n");
  }

  // ---- bound counts -----------------------------------------------------------
  //
  // A local search that moves single values onto or off a bound until every
  // stated count of bound values holds: the totals of D10, D19 and D22, the
  // averages of the blocks and bands, and the per-point limits.

  std::vector<int> nl_, nu_;  // inputs at the lower / upper bound, per point
  std::vector<char> in22, in19, d22_early_grid, d22_late, d20_early;

  void bound_sets() {
    in22.assign(N + 1, 0);
    in19.assign(N + 1, 0);
    d22_early_grid.assign(N + 1, 0);
    d22_late.assign(N + 1, 0);
    d20_early.assign(N + 1, 0);
    for (std::size_t j = 0; j < maps.d22.size(); ++j) {
      int p = maps.d22[j];
      in22[p] = 1;
      if (j < 313 && !contains(kTen, p)) d22_early_grid[p] = 1;
      if (j >= 313) d22_late[p] = 1;
    }
    for (int p : maps.d19) in19[p] = 1;
    for (std::size_t j = 0; j < 250; ++j) d20_early[maps.d20[j]] = 1;
  }

  static int med_int(std::vector<int> x) {
    std::sort(x.begin(), x.end());
    std::size_t n = x.size();
    return n % 2 ? x[n / 2] : (x[n / 2 - 1] + x[n / 2]) / 2;
  }

  // How far the bound counts are from their stated figures.
  double bound_cost(bool verbose = false) const {
    long L = 0, U = 0, Le = 0, Ll = 0, b1 = 0, b3 = 0, b4 = 0, b5 = 0, L22x = 0, U22x = 0, L19x = 0, U19x = 0;
    double box = 0;
    std::vector<int> el, eu, ll, lu;
    int eminl = 99, eminu = 99, lminl = 99, lminu = 99;
    for (int i = 1; i <= N; ++i) {
      int l = nl_[i], u = nu_[i];
      L += l, U += u;
      if (i <= 310 && !contains(kTen, i)) Le += l;
      if (i >= 311) Ll += l;
      if (i >= 311 && i <= 350) b1 += l;
      if (i >= 351 && i <= 450) b3 += l;
      if (i >= 451 && i <= 500) b4 += l;
      if (i >= 501) b5 += l;
      if (!in22[i]) L22x += l, U22x += u;
      if (!in19[i]) L19x += l, U19x += u;
      if (contains(kTen, i)) continue;
      // Per-point limits.
      auto over = [&](int x, int a, int b) { box += std::max(0, a - x) + std::max(0, x - b); };
      over(l + u, 1, 66);
      if (i == 2) over(l, 51, 51), over(u, 3, 3);
      else if (i == 235 || i == 241) over(l + u, 1, 1);
      else if (d20_early[i]) over(l + u, 1, 20);
      else over(l + u, 12, 66);
      if (d22_early_grid[i] && i != 2) over(l, 0, 17), over(u, 0, 9);
      if (d22_late[i]) over(l, 7, i == 497 ? 59 : 58), over(u, 0, i == 378 ? 16 : 15);
      if (!in22[i]) over(l, 0, 58), over(u, 0, 15);
      if (i == 497) over(l, 59, 59);
      if (i == 378) over(u, 16, 16);
      if (d22_early_grid[i]) el.push_back(l), eu.push_back(u), eminl = std::min(eminl, l), eminu = std::min(eminu, u);
      if (d22_late[i]) ll.push_back(l), lu.push_back(u), lminl = std::min(lminl, l), lminu = std::min(lminu, u);
    }
    double c = box * 3;
    c += std::abs(L - 8226) + std::abs(U - 2330) + std::abs(Ll - 7155);
    c += std::max(0L, 1013 - Le) + std::max(0L, Le - 1042);  // early mean 3.4 over 300 points
    c += std::max(0L, 651 - b1) + std::max(0L, b1 - 653) + std::max(0L, 1963 - b4) + std::max(0L, b4 - 1967) +
         std::max(0L, 1697 - b5) + std::max(0L, b5 - 1699);
    c += std::abs(L22x - 574) + std::abs(U22x - 124) + std::abs(L19x - 554) + std::abs(U19x - 407);
    c += 3 * (std::abs(med_int(el) - 3) + std::abs(med_int(eu) - 3) + std::abs(med_int(ll) - 32) + std::abs(med_int(lu) - 6));
    c += 3 * (std::abs(eminl) + std::abs(eminu) + std::abs(lminl - 7) + std::abs(lminu));
    if (verbose)
      std::printf("bounds: L %ld U %ld late %ld early %ld bands %ld %ld %ld %ld | D22x %ld %ld D19x %ld %ld | med %d %d %d %d "
                  "min %d %d %d %d box %.0f cost %.0f\n",
                  L, U, Ll, Le, b1, b3, b4, b5, L22x, U22x, L19x, U19x, med_int(el), med_int(eu), med_int(ll), med_int(lu),
                  eminl, eminu, lminl, lminu, box, c);
    return c;
  }

  void count_bounds() {
    nl_.assign(N + 1, 0);
    nu_.assign(N + 1, 0);
    for (int i = 1; i <= N; ++i) nl_[i] = count_at_lower(d, i), nu_[i] = count_at_upper(d, i);
  }

  // May input k of point i change at all? Stated values, family values and
  // the neighbourhood centre stay; the three-decimal points are fitted apart.
  bool changeable(int i, int k) const { return !is_fixed(i, k) && !contains(kTen, i) && i != 406; }

  // A value for input k of point i that keeps it within 0.15 of point 406 if
  // it belongs to the neighbourhood.
  bool fits_neighbourhood(int i, int k, int v) const {
    if (!contains(nbh, i) || i == 406) return true;
    if (std::abs(v - d.at(406, k)) > 150) return false;
    if (contains(sig_inputs, k) && v < hi(k) - 150) return false;
    return true;
  }

  // Tries to move one value of point i onto (on=true) or off a bound.
  bool bound_move(int i, bool lower, bool on) {
    std::vector<int> cand;
    for (int k = 1; k <= K; ++k) {
      if (!changeable(i, k)) continue;
      int v = d.at(i, k), b = lower ? lo(k) : hi(k);
      bool at_b = v == b, at_other = v == (lower ? hi(k) : lo(k));
      if (on ? (at_b || at_other || !allowed(i, k, b) || !fits_neighbourhood(i, k, b)) : !at_b) continue;
      cand.push_back(k);
    }
    if (cand.empty()) return false;
    int k = cand[rng.below(static_cast<int>(cand.size()))];
    if (on && !contains(early, i) && lower) {  // late points gather their lower bounds in some inputs
      double tot = 0;
      for (int c : cand) tot += late_wlow[c] + 0.02;
      double r = rng.uni() * tot;
      for (int c : cand)
        if ((r -= late_wlow[c] + 0.02) < 0) {
          k = c;
          break;
        }
    }
    int nv;
    if (on) nv = lower ? lo(k) : hi(k);
    else {
      int s = rng.range(1, 3);
      nv = lower ? lo(k) + 50 * s : hi(k) - 50 * s;
      if (!fits_neighbourhood(i, k, nv)) nv = lower ? lo(k) + 50 : hi(k) - 50;
      if (!allowed(i, k, nv) || !fits_neighbourhood(i, k, nv)) return false;
    }
    undo_.push_back({i, k, d.at(i, k)});
    d.at(i, k) = nv;
    count_point(i);
    return true;
  }
  struct Undo {
    int i = 0, k = 0, v = 0;
  };
  std::vector<Undo> undo_;
  void undo() {
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) {
      d.at(it->i, it->k) = it->v;
      count_point(it->i);
    }
    undo_.clear();
  }
  void count_point(int i) { nl_[i] = count_at_lower(d, i), nu_[i] = count_at_upper(d, i); }

  void fit_bounds(int iters) {
    bound_sets();
    count_bounds();
    double cost = bound_cost();
    std::vector<int> pts;
    for (int i = 1; i <= N; ++i)
      if (!contains(kTen, i) && i != 406) pts.push_back(i);
    for (int it = 0; it < iters && cost > 0; ++it) {
      int i = pts[rng.below(static_cast<int>(pts.size()))];
      bool lower = rng.uni() < 0.7, on = rng.uni() < 0.5;
      undo_.clear();
      if (!bound_move(i, lower, on)) continue;
      if (rng.uni() < 0.5) {  // a pair of moves keeps the totals
        int j = pts[rng.below(static_cast<int>(pts.size()))];
        if (!bound_move(j, lower, !on)) {
          undo();
          continue;
        }
      }
      double nc = bound_cost();
      if (nc < cost || (nc == cost && rng.uni() < 0.05)) cost = nc, undo_.clear();
      else undo();
    }
    bound_cost(true);
  }

  // ---- counts of single values in the columns -------------------------------

  int late_count(int k, int v) const {
    int c = 0;
    for (int i = 311; i <= N; ++i) c += d.at(i, k) == v;
    return c;
  }
  int d22_lower_high_inputs() const {
    int c = 0;
    for (int p : maps.d22)
      for (int k = 114; k <= 124; ++k) c += d.at(p, k) == lo(k);
    return c;
  }

  // Moves the bound that point i holds in some other input to input k
  // (to_k) or from input k to another input: the point's bound counts stay.
  bool swap_bound(int i, int k, bool lower, bool to_k, const std::vector<int>& others) {
    int b = lower ? lo(k) : hi(k);
    if (!changeable(i, k)) return false;
    if (to_k ? (d.at(i, k) == lo(k) || d.at(i, k) == hi(k) || !allowed(i, k, b) || !fits_neighbourhood(i, k, b))
             : d.at(i, k) != b)
      return false;
    std::vector<int> cand;
    for (int o : others) {
      if (o == k || !changeable(i, o)) continue;
      int ob = lower ? lo(o) : hi(o);
      if (to_k ? d.at(i, o) == ob
               : (d.at(i, o) != lo(o) && d.at(i, o) != hi(o) && allowed(i, o, ob) && fits_neighbourhood(i, o, ob)))
        cand.push_back(o);
    }
    if (cand.empty()) return false;
    int o = cand[rng.below(static_cast<int>(cand.size()))];
    auto off = [&](int kk) {
      int v = lower ? lo(kk) + 50 : hi(kk) - 50;
      return fits_neighbourhood(i, kk, v) && allowed(i, kk, v) ? v : -1;
    };
    if (to_k) {
      int v = off(o);
      if (v < 0) return false;
      d.at(i, o) = v;
      d.at(i, k) = b;
    } else {
      int v = off(k);
      if (v < 0) return false;
      d.at(i, k) = v;
      d.at(i, o) = lower ? lo(o) : hi(o);
    }
    return true;
  }

  void fit_columns() {
    for (int i = 418; i <= N; ++i) fixed[i][21] = 1;
    for (int i = 531; i <= N; ++i) fixed[i][63] = 1;
    std::vector<int> all_inputs = iota(1, K), low_inputs = iota(1, 113), high_inputs = iota(114, 124);
    auto fit = [&](int k, bool lower, int want) {
      for (int guard = 0; guard < 100000; ++guard) {
        int c = late_count(k, lower ? lo(k) : hi(k));
        if (c == want) return;
        int i = rng.range(311, N);
        swap_bound(i, k, lower, c < want, all_inputs);
      }
      std::printf("column %d: count not met\n", k);
    };
    fit(11, true, 199);
    fit(63, false, 120);
    for (int guard = 0; guard < 100000; ++guard) {
      int c = late_count(37, 2000);
      if (c == 132) break;
      int i = rng.range(311, N);
      if (!changeable(i, 37)) continue;
      int v = d.at(i, 37);
      if (c < 132 && v != 2000 && v != lo(37) && v != hi(37) && fits_neighbourhood(i, 37, 2000)) d.at(i, 37) = 2000;
      if (c > 132 && v == 2000) {
        int nv = 2000 + (rng.uni() < 0.5 ? 50 : -50);
        if (fits_neighbourhood(i, 37, nv)) d.at(i, 37) = nv;
      }
    }
    for (int guard = 0; guard < 200000; ++guard) {
      int c = d22_lower_high_inputs();
      if (c == 430) break;
      int i = maps.d22[rng.below(514)];
      int k = rng.range(114, 124);
      swap_bound(i, k, true, c < 430, low_inputs);
    }
    std::printf("columns: 11 %d/199 63 %d/120 37 %d/132 d22-high-lower %d/430\n", late_count(11, 700), late_count(63, 2200),
                late_count(37, 2000), d22_lower_high_inputs());
  }

  // ---- grid levels ------------------------------------------------------------
  //
  // Every multiple of 0.05 of every input range occurs in D10, D20, D22 and
  // among the grid points of D22's first block; in D21's grid points but
  // level 3.5 of input 117; in D19 but the four levels that D19 lacks; and
  // 3 to 18 times each in points 1-310 (less the ten) in inputs of width 1.5.

  std::vector<std::vector<int>> level_sets;  // E300, D22 early grid, D21 grid, D20, D19
  void make_level_sets() {
    level_sets.assign(5, {});
    for (int i = 1; i <= 310; ++i)
      if (!contains(kTen, i)) level_sets[0].push_back(i);
    for (int i = 1; i <= N; ++i)
      if (d22_early_grid[i]) level_sets[1].push_back(i);
    for (int p : maps.d21)
      if (!contains(kTen, p)) level_sets[2].push_back(p);
    level_sets[3] = maps.d20;
    level_sets[4] = maps.d19;
  }

  bool d19_lacks(int k, int v) const {
    return (k == 3 && v == 1500) || (k == 30 && v == 1000) || (k == 116 && v == 2300) || (k == 117 && v == 3500);
  }

  // Level counts per set, input and level, kept up to date while fitting.
  std::vector<std::vector<std::vector<int>>> lcnt;
  std::vector<int> set_mask;  // which level sets hold a point

  int level_miss(int s, int k, int l) const {
    int v = level(k, l), c = lcnt[s][k][l];
    int lo_need = 1, hi_allow = 1 << 30;
    if (s == 0 && width_milli(k) == 1500) lo_need = 3, hi_allow = 18;
    if (s == 2 && k == 117 && v == 3500) lo_need = 0;
    if (s == 4 && d19_lacks(k, v)) lo_need = 0, hi_allow = 0;
    return std::max(0, lo_need - c) + std::max(0, c - hi_allow);
  }

  int level_cost_full() {
    lcnt.assign(5, std::vector<std::vector<int>>(K + 1));
    set_mask.assign(N + 1, 0);
    for (int s = 0; s < 5; ++s)
      for (int i : level_sets[s]) set_mask[i] |= 1 << s;
    int c = 0;
    for (int s = 0; s < 5; ++s)
      for (int k = 1; k <= K; ++k) {
        lcnt[s][k].assign(steps(k) + 1, 0);
        for (int i : level_sets[s])
          if (d.at(i, k) % 50 == 0) ++lcnt[s][k][(d.at(i, k) - lo(k)) / 50];
        for (int l = 0; l <= steps(k); ++l) c += level_miss(s, k, l);
      }
    return c;
  }

  // Changes the level count for value v of input k of point i by `by`;
  // returns the change of the cost.
  int level_count_change(int i, int k, int v, int by) {
    if (v % 50 != 0) return 0;
    int l = (v - lo(k)) / 50, dc = 0;
    for (int s = 0; s < 5; ++s) {
      if (!(set_mask[i] >> s & 1)) continue;
      dc -= level_miss(s, k, l);
      lcnt[s][k][l] += by;
      dc += level_miss(s, k, l);
    }
    return dc;
  }

  std::vector<std::array<int, 3>> level_needs() const {
    std::vector<std::array<int, 3>> need;
    for (int s = 0; s < 5; ++s)
      for (int k = 1; k <= K; ++k)
        for (int l = 0; l <= steps(k); ++l)
          if (level_miss(s, k, l)) {
            int v = level(k, l);
            bool surplus = lcnt[s][k][l] > (s == 4 && d19_lacks(k, v) ? 0 : s == 0 && width_milli(k) == 1500 ? 18 : 1 << 30);
            need.push_back({s, k, surplus ? -1 - l : l});
          }
    return need;
  }

  void fit_levels() {
    make_level_sets();
    std::vector<int> all_inputs = iota(1, K);
    int cost = level_cost_full();
    std::printf("levels: start %d\n", cost);
    auto need = level_needs();
    std::vector<int> row(K + 1);
    for (int guard = 0; guard < 400000 && cost > 0; ++guard) {
      if (guard % 500 == 0) need = level_needs();
      if (need.empty()) break;
      auto [sidx, k, l] = need[rng.below(static_cast<int>(need.size()))];
      const auto& pts = level_sets[sidx];
      int i = pts[rng.below(static_cast<int>(pts.size()))];
      if (!contains(early, i) || !changeable(i, k)) continue;
      if (l < 0) {  // too many: this point takes another level
        if (d.at(i, k) != level(k, -1 - l)) continue;
        l = rng.range(1, steps(k) - 1);
      }
      int v = level(k, l), old = d.at(i, k);
      if (!allowed(i, k, v) || v == old) continue;
      for (int kk = 1; kk <= K; ++kk) row[kk] = d.at(i, kk);
      bool bound_new = l == 0 || l == steps(k), bound_old = old == lo(k) || old == hi(k);
      bool done = false;
      if (!bound_new && !bound_old) d.at(i, k) = v, done = true;
      else if (bound_new && !bound_old) done = swap_bound(i, k, l == 0, true, all_inputs);
      else if (!bound_new && bound_old) {
        done = swap_bound(i, k, old == lo(k), false, all_inputs);
        if (done) d.at(i, k) = v;
      }
      if (!done) {
        for (int kk = 1; kk <= K; ++kk) d.at(i, kk) = row[kk];
        continue;
      }
      int dc = 0;
      for (int kk = 1; kk <= K; ++kk)
        if (d.at(i, kk) != row[kk]) dc += level_count_change(i, kk, row[kk], -1) + level_count_change(i, kk, d.at(i, kk), 1);
      if (e_min_point) {  // the mean position stays in its band
        std::vector<int> now(K + 1);
        for (int kk = 1; kk <= K; ++kk) now[kk] = d.at(i, kk), d.at(i, kk) = row[kk];
        double before = mean_miss(i);
        for (int kk = 1; kk <= K; ++kk) d.at(i, kk) = now[kk];
        if (mean_miss(i) > before + 1e-12) dc += 1000;
        if (in22[i] && odd_count(i) < 28) dc += 1000;
      }
      if (dc <= 0) {
        cost += dc;
      } else {
        for (int kk = 1; kk <= K; ++kk)
          if (d.at(i, kk) != row[kk]) {
            level_count_change(i, kk, d.at(i, kk), -1);
            level_count_change(i, kk, row[kk], 1);
            d.at(i, kk) = row[kk];
          }
      }
    }
    std::printf("levels: cost %d (check %d)\n", cost, level_cost_full());
  }

  // ---- mean positions, odd multiples, ties and spread --------------------------
  //
  // Interior moves (one grid step, never onto or off a bound) that bring
  // the mean positions into their stated bands, keep at least 28 odd
  // multiples of 0.05 in every grid point, set the ties of inputs 12 and 84,
  // the differences inside the family and the number of far points, while
  // every grid level keeps its count.

  int e_min_point = 0, e_max_point = 0;  // D22 first-block points at the least and most mean position

  bool regular_early(int i) const { return d22_early_grid[i] && !contains({2, 6, 121, 311, 312, 313, 314, 315, 316}, i); }

  // Band of the mean position of point i, and whether it is an exact target.
  std::pair<double, double> mean_band(int i, bool& exact) const {
    exact = true;
    switch (i) {
      case 1: return {0.5183, 0.5183};
      case 2: return {0.2910, 0.2910};
      case 312: return {0.4191, 0.4191};
      case 316: return {0.4952, 0.4952};
      case 318: return {0.3212, 0.3212};
      case 497: return {0.2692, 0.2692};
      case 411: return {0.4203, 0.4203};
      case 544: return {0.3318, 0.3318};
      case 314: return {0.5080, 0.5080};
    }
    if (i == e_min_point) return {0.4336, 0.4336};
    if (i == e_max_point) return {0.5895, 0.5895};
    exact = false;
    if (i == 6 || i == 121 || i == 311) return {0.30, 0.41};
    if (i == 313 || i == 315 || i == 332) return {0.46, 0.50};
    if (regular_early(i)) return {0.4340, 0.5890};
    if (i <= 310) return {0.44, 0.58};
    if (contains(nbh, i)) return {0.27, 0.50};
    return {0.2750, 0.4150};
  }
  double mean_miss(int i) const {
    bool exact;
    auto [a, b] = mean_band(i, exact);
    double m = mean_position(d, i);
    if (exact) return rounds_to(m, a, 4) ? 0 : std::abs(m - a);
    return std::max(0.0, a - m) + std::max(0.0, m - b);
  }
  int odd_count(int i) const {
    int c = 0;
    for (int k = 1; k <= K; ++k) c += d.at(i, k) % 100 != 0;
    return c;
  }

  // Moves input k of point i to nv when the move keeps bounds, levels,
  // odd multiples and (unless `free_mean`) the mean band.
  bool interior_move(int i, int k, int nv, bool free_mean = false) {
    if (!changeable(i, k) || contains(kTen, i)) return false;
    int v = d.at(i, k);
    if (v == lo(k) || v == hi(k) || nv <= lo(k) || nv >= hi(k) || nv == v) return false;
    if (!allowed(i, k, nv) || !fits_neighbourhood(i, k, nv)) return false;
    double before = mean_miss(i);
    int odd_before = odd_count(i);
    d.at(i, k) = nv;
    bool ok = free_mean || mean_miss(i) <= before + 1e-12;
    if (ok && in22[i] && odd_count(i) < 28 && odd_count(i) < odd_before) ok = false;
    if (ok) {
      int dc = level_count_change(i, k, v, -1) + level_count_change(i, k, nv, 1);
      if (dc > 0) {
        level_count_change(i, k, nv, -1);
        level_count_change(i, k, v, 1);
        ok = false;
      }
    }
    if (!ok) d.at(i, k) = v;
    return ok;
  }
  bool step_move(int i, int k, int dir) { return interior_move(i, k, d.at(i, k) + 50 * dir); }

  void fit_means() {
    if (!e_min_point) {
      double mn = 9, mx = -9;
      for (int i = 1; i <= N; ++i)
        if (regular_early(i) && !is_fixed(i, 1)) {
          double m = mean_position(d, i);
          if (m < mn) mn = m, e_min_point = i;
          if (m > mx) mx = m, e_max_point = i;
        }
    }
    for (int i = 1; i <= N; ++i) {
      if (contains(kTen, i)) continue;
      for (int guard = 0; guard < 4000 && mean_miss(i) > 0; ++guard) {
        bool exact;
        auto [a, b] = mean_band(i, exact);
        double m = mean_position(d, i);
        int dir = m < a ? 1 : -1;
        int k = rng.range(1, K);
        int v = d.at(i, k);
        if (!changeable(i, k) || v == lo(k) || v == hi(k)) continue;
        int nv = v + 50 * dir;
        if (exact && std::abs(m - a) * K * width_milli(k) < 50 * 0.6) {
          // Within one step: an up-step in one input and a down-step in
          // another of a different width move the mean by a small amount.
          int k2 = rng.range(1, K);
          if (width_milli(k2) == width_milli(k) || !changeable(i, k2)) continue;
          int v2 = d.at(i, k2);
          if (v2 == lo(k2) || v2 == hi(k2)) continue;
          if (!interior_move(i, k, v + 50, true)) continue;
          if (!interior_move(i, k2, v2 - 50, true)) {
            interior_move(i, k, v, true);
            continue;
          }
          if (mean_miss(i) > std::abs(m - a)) {
            interior_move(i, k2, v2, true);
            interior_move(i, k, v, true);
          }
          continue;
        }
        interior_move(i, k, nv);
      }
    }
    int bad = 0;
    for (int i = 1; i <= N; ++i)
      if (!contains(kTen, i) && mean_miss(i) > 0) ++bad;
    std::printf("means: %d points outside their band\n", bad);
  }

  // Inputs 12 and 84 are equal in 13 grid points of D22.
  void fit_ties() {
    std::vector<int> grid22;
    for (int p : maps.d22)
      if (!contains(kTen, p)) grid22.push_back(p);
    for (int guard = 0; guard < 100000; ++guard) {
      int c = 0;
      for (int p : grid22) c += d.at(p, 12) == d.at(p, 84);
      if (c == 13) break;
      int p = grid22[rng.below(static_cast<int>(grid22.size()))];
      if (c > 13 && d.at(p, 12) == d.at(p, 84)) step_move(p, 84, rng.uni() < 0.5 ? 1 : -1);
      if (c < 13 && d.at(p, 12) != d.at(p, 84)) interior_move(p, 84, d.at(p, 12));
    }
  }

  // Family members differ pairwise in 26 to 56 of the other 59 inputs;
  // 542 and 544 are the pair at 26.
  int fam_diff(int a, int b) const {
    int c = 0;
    for (int k = 1; k <= K; ++k)
      if (!contains(fam65_inputs, k)) c += d.at(a, k) != d.at(b, k);
    return c;
  }
  void fit_family_spread() {
    std::vector<int> fam40 = fam65;
    for (int guard = 0; guard < 20000; ++guard) {
      int c = fam_diff(542, 544);
      if (c == 26) break;
      int k = rng.range(1, K);
      if (contains(fam65_inputs, k)) continue;
      if (c > 26 && d.at(542, k) != d.at(544, k)) interior_move(542, k, d.at(544, k), true);
      if (c < 26 && d.at(542, k) == d.at(544, k)) step_move(542, k, rng.uni() < 0.5 ? 1 : -1);
    }
    for (int guard = 0; guard < 20000; ++guard) {
      int lo_d = 99, hi_d = 0, ha = 0, hb = 0, la = 0, lb = 0;
      for (int a : fam40)
        for (int b : fam40)
          if (a < b) {
            int c = fam_diff(a, b);
            if (c > hi_d) hi_d = c, ha = a, hb = b;
            if (c < lo_d && !(a == 542 && b == 544)) lo_d = c, la = a, lb = b;
          }
      if (hi_d <= 56 && lo_d >= 26) {
        if (hi_d == 56) break;
        // Make one pair differ in 56: move a shared value of the widest pair.
        for (int k = 1; k <= K; ++k)
          if (!contains(fam65_inputs, k) && d.at(ha, k) == d.at(hb, k) && step_move(hb, k, rng.uni() < 0.5 ? 1 : -1)) break;
        continue;
      }
      int a = hi_d > 56 ? ha : la, b = hi_d > 56 ? hb : lb;
      int k = rng.range(1, K);
      if (contains(fam65_inputs, k)) continue;
      if (hi_d > 56 && d.at(a, k) != d.at(b, k)) interior_move(b, k, d.at(a, k), true);
      if (hi_d <= 56 && d.at(a, k) == d.at(b, k)) step_move(b, k, rng.uni() < 0.5 ? 1 : -1);
    }
  }

  // Every grid point of D22 but 316 holds at least 28 odd multiples of 0.05.
  void fit_odd() {
    for (int p : maps.d22) {
      if (contains(kTen, p) || p == 316) continue;
      for (int guard = 0; guard < 2000 && odd_count(p) < 28; ++guard) {
        int k = rng.range(1, K);
        if (d.at(p, k) % 100 != 0) continue;
        int dir = mean_position(d, p) > 0.4 ? -1 : 1;
        if (!interior_move(p, k, d.at(p, k) + 50 * dir, true)) interior_move(p, k, d.at(p, k) - 50 * dir, true);
      }
    }
  }

  // swap_bound() that keeps the grid levels, the mean band and the odd
  // multiples of the point; false (and nothing changed) when it cannot.
  bool guarded_swap(int i, int k, bool lower, const std::vector<int>& others) {
    std::vector<int> row(K + 1);
    for (int kk = 1; kk <= K; ++kk) row[kk] = d.at(i, kk);
    double before = mean_miss(i);
    if (!swap_bound(i, k, lower, false, others)) return false;
    int dc = 0;
    for (int kk = 1; kk <= K; ++kk)
      if (d.at(i, kk) != row[kk]) dc += level_count_change(i, kk, row[kk], -1) + level_count_change(i, kk, d.at(i, kk), 1);
    if (dc <= 0 && mean_miss(i) <= before + 1e-12 && (!in22[i] || odd_count(i) >= 28)) return true;
    for (int kk = 1; kk <= K; ++kk)
      if (d.at(i, kk) != row[kk]) {
        level_count_change(i, kk, d.at(i, kk), -1);
        level_count_change(i, kk, row[kk], 1);
        d.at(i, kk) = row[kk];
      }
    return false;
  }

  // 301 points of D22 differ from every other point in at least 112 inputs.
  void fit_far() {
    Milli t = take(d, maps.d22);
    int n = t.npts;
    std::vector<std::vector<int>> agree(n + 1, std::vector<int>(n + 1, 0));
    auto recount = [&](int a) {
      for (int b = 1; b <= n; ++b) {
        if (b == a) continue;
        int c = 0;
        for (int k = 1; k <= K; ++k) c += d.at(maps.d22[a - 1], k) == d.at(maps.d22[b - 1], k);
        agree[a][b] = agree[b][a] = c;
      }
    };
    for (int a = 1; a <= n; ++a) recount(a);
    auto most = [&](int a) { return *std::max_element(agree[a].begin() + 1, agree[a].end()); };
    auto far_count = [&]() {
      int c = 0;
      for (int a = 1; a <= n; ++a) c += most(a) <= 12;
      return c;
    };
    int fc = far_count();
    // Any two of points 1-12 differ in at least 119 inputs.
    for (int guard = 0; guard < 20000; ++guard) {
      int a = rng.range(1, 12), b = rng.range(1, 12);
      if (a == b || agree[a][b] <= 5) continue;
      int p = maps.d22[a - 1], q = maps.d22[b - 1];
      if (contains(kTen, p)) std::swap(p, q), std::swap(a, b);
      std::vector<int> apart;  // inputs where q holds no bound
      for (int k = 1; k <= K; ++k)
        if (d.at(q, k) != lo(k) && d.at(q, k) != hi(k)) apart.push_back(k);
      for (int k = 1; k <= K; ++k) {
        if (d.at(p, k) != d.at(q, k)) continue;
        if (step_move(p, k, rng.uni() < 0.5 ? 1 : -1)) break;
        bool at_lo = d.at(p, k) == lo(k);
        if ((at_lo || d.at(p, k) == hi(k)) && guarded_swap(p, k, at_lo, apart)) break;
      }
      recount(a);
    }
    fc = far_count();
    for (int guard = 0; guard < 200000 && fc < 301; ++guard) {
      int a = rng.range(1, n);
      int p = maps.d22[a - 1];
      if (most(a) <= 12 || most(a) > 16 || contains(kTen, p)) continue;
      int b = static_cast<int>(std::max_element(agree[a].begin() + 1, agree[a].end()) - agree[a].begin());
      int q = maps.d22[b - 1];
      int k = rng.range(1, K);
      if (d.at(p, k) != d.at(q, k)) continue;
      int old = d.at(p, k);
      if (!step_move(p, k, rng.uni() < 0.5 ? 1 : -1)) continue;
      std::vector<int> saved(agree[a]);
      recount(a);
      int nfc = far_count();
      if (nfc < fc || (nfc == fc && most(a) > saved[b])) {
        interior_move(p, k, old, true);
        recount(a);
      } else {
        fc = nfc;
      }
    }
    // Too many far points: one of them takes a value one step away from its
    // most-agreeing partner's, so that the pair agree in 13 inputs.
    for (int guard = 0; guard < 200000 && fc > 301; ++guard) {
      int a = rng.range(1, n);
      int p = maps.d22[a - 1];
      if (most(a) > 12 || contains(kTen, p)) continue;
      int b = static_cast<int>(std::max_element(agree[a].begin() + 1, agree[a].end()) - agree[a].begin());
      int q = maps.d22[b - 1];
      int k = rng.range(1, K);
      int old = d.at(p, k);
      if (std::abs(old - d.at(q, k)) != 50 || !interior_move(p, k, d.at(q, k))) continue;
      recount(a);
      int nfc = far_count();
      if (nfc < 301) {  // the partner left the far points too: undo
        level_count_change(p, k, d.at(p, k), -1);
        level_count_change(p, k, old, 1);
        d.at(p, k) = old;
        recount(a);
      } else {
        fc = nfc;
      }
    }
    std::printf("far: %d points (301)\n", fc);
  }

  // Every pair of D22 points differs in at least 26 inputs but the three
  // pairs of points 382, 425 and 445; the family's members in 26 to 56 of
  // the inputs outside the family's.
  void fit_differ() {
    std::vector<int> named = {411, 453, 478};
    for (int guard = 0; guard < 50; ++guard) {
      int fixed_pairs = 0;
      for (std::size_t x = 0; x < maps.d22.size(); ++x)
        for (std::size_t y = x + 1; y < maps.d22.size(); ++y) {
          int a = maps.d22[x], b = maps.d22[y];
          if (contains(named, a) && contains(named, b)) continue;
          if (contains(kTen, a) || contains(kTen, b)) continue;
          bool fam = contains(fam65, a) && contains(fam65, b);
          while ((fam ? fam_diff(a, b) : differing_inputs(d, a, b)) < 26) {
            bool moved = false;
            for (int tries = 0; tries < 400 && !moved; ++tries) {
              int k = rng.range(1, K);
              int p = rng.uni() < 0.5 ? a : b;
              if (fam && contains(fam65_inputs, k)) continue;
              if (d.at(a, k) != d.at(b, k)) continue;
              moved = step_move(p, k, rng.uni() < 0.5 ? 1 : -1);
            }
            if (!moved) break;
            ++fixed_pairs;
          }
        }
      if (!fixed_pairs) break;
    }
  }

  // The largest distance between two points of D10 (6.46) and the median
  // nearest-neighbour distance of points 1-310 (4.07): single steps of the
  // points concerned, towards the far partner or away from the near one.
  void fit_spread() {
    auto far_pair = [&](int& a, int& b) {
      double best = 0;
      for (int x = 1; x <= N; ++x)
        for (int y = x + 1; y <= N; ++y) {
          double e = dist2(d, x, y, false);
          if (e > best) best = e, a = x, b = y;
        }
      return std::sqrt(best);
    };
    for (int guard = 0; guard < 400; ++guard) {
      int a = 0, b = 0;
      double mx = far_pair(a, b);
      if (mx < 6.465) break;
      int p = rng.uni() < 0.5 ? a : b, q = p == a ? b : a;
      for (int tries = 0; tries < 200; ++tries) {
        int k = rng.range(1, K);
        if (d.at(p, k) == d.at(q, k)) continue;
        if (step_move(p, k, d.at(q, k) > d.at(p, k) ? 1 : -1)) break;
      }
    }
    std::vector<int> e300;
    for (int i = 1; i <= 310; ++i)
      if (!contains(kTen, i)) e300.push_back(i);
    for (int guard = 0; guard < 200; ++guard) {
      auto nn = nn_distances(d, e300, false);
      double med = median(nn);
      if (med >= 4.066) break;
      // Points just below the median move away from their nearest neighbour.
      for (std::size_t j = 0; j < e300.size(); ++j) {
        if (nn[j] >= med + 0.002 || nn[j] < med - 0.05) continue;
        int p = e300[j], q = 0;
        double best = 1e9;
        for (int x = 1; x <= N; ++x)
          if (x != p && dist2(d, p, x, false) < best) best = dist2(d, p, x, false), q = x;
        for (int tries = 0; tries < 50; ++tries) {
          int k = rng.range(1, K);
          if (step_move(p, k, d.at(q, k) > d.at(p, k) ? -1 : 1)) break;
        }
      }
    }
  }

  // The median mean position of points 1-310 (less the ten) is 0.50.
  void fit_early_median() {
    std::vector<int> pts;
    for (int i = 1; i <= 310; ++i)
      if (!contains(kTen, i)) pts.push_back(i);
    for (int guard = 0; guard < 20000; ++guard) {
      std::vector<double> m;
      for (int i : pts) m.push_back(mean_position(d, i));
      double med = median(m);
      if (med < 0.5045 && med > 0.4955) break;
      int i = pts[rng.below(static_cast<int>(pts.size()))];
      double mi = mean_position(d, i);
      if (std::abs(mi - med) > 0.015) continue;
      int k = rng.range(1, K);
      step_move(i, k, med > 0.5 ? -1 : 1);
    }
  }

  // ---- distance figures of the whole set --------------------------------------
  //
  // A local search that brings the distance figures of the family to their
  // stated digits together: the median nearest-neighbour distances of points
  // 1-310 (less the ten) and 311-544, the median mean position of 311-544,
  // the median and largest distance over all pairs of D10, the mean distance
  // over the pairs of D19 and the distance that keeps other points away from
  // the ten. Its steps are interior steps (interior_move) and swaps of a
  // point's bound between two inputs (guarded_swap): the bounds per point,
  // the levels, the odd multiples and the mean bands stay. Distances are kept
  // per pair and updated per step, so that a step costs one row.

  struct Band {
    double lo, hi;
  };
  std::vector<double> dd;           // squared distances, (N+1)^2, relative positions
  std::vector<int> nn_of;           // nearest other point
  std::vector<double> pos_sum;      // sum of relative positions per point
  long long pairs_lt_med_lo = 0, pairs_lt_med_hi = 0, pairs_gt_max_hi = 0, pairs_ge_max_lo = 0, near_ten = 0;
  double sum19 = 0;
  Band b_early_nn{}, b_late_nn{}, b_late_mean{}, b_pair_med{}, b_pair_max{}, b_mean19{};
  double ten_outside = 0;

  double relv(int i, int k) const { return double(d.at(i, k) - lo(k)) / width_milli(k); }
  double& dd_at(int a, int b) { return dd[static_cast<std::size_t>(a) * (N + 1) + b]; }
  double dd_of(int a, int b) const { return dd[static_cast<std::size_t>(a) * (N + 1) + b]; }

  // The inner part of the band inside which a stated figure rounds to its
  // digits: the repairs after this fit move the figures a little.
  static Band band_of(const Json& stated) {
    std::string s = stated.get<std::string>();
    std::size_t dot = s.find('.');
    int places = dot == std::string::npos ? 0 : static_cast<int>(s.size() - dot - 1);
    double half = 0.5 * std::pow(10.0, -places), v = dec(stated);
    return {v - 0.6 * half, v + 0.6 * half};
  }

  void count_pair(double d2v, int by) {
    double e = std::sqrt(d2v);
    pairs_lt_med_lo += by * (e < b_pair_med.lo);
    pairs_lt_med_hi += by * (e < b_pair_med.hi);
    pairs_gt_max_hi += by * (e > b_pair_max.hi);
    pairs_ge_max_lo += by * (e >= b_pair_max.lo);
  }

  void recount_nn(int a) {
    double best = INFINITY;
    for (int b = 1; b <= N; ++b)
      if (b != a && dd_of(a, b) < best) best = dd_of(a, b), nn_of[a] = b;
  }

  void distance_start() {
    const Json& f10 = facts.at("D10");
    b_early_nn = band_of(fact_by_id(f10, "early-nn").at("median"));
    b_late_nn = band_of(fact_by_id(f10, "late-nn").at("median"));
    b_late_mean = band_of(fact_by_id(f10, "late-mean-median").at("median"));
    b_pair_med = band_of(fact_by_id(f10, "pair-distance-median").at("median"));
    b_pair_max = band_of(fact_by_id(f10, "pair-distance-max").at("max"));
    b_mean19 = band_of(fact_by_id(facts.at("D19"), "pair-distances").at("mean"));
    ten_outside = dec(fact_by_id(f10, "cluster").at("min_outside")) + 0.003;
    dd.assign(static_cast<std::size_t>(N + 1) * (N + 1), 0);
    nn_of.assign(N + 1, 0);
    pos_sum.assign(N + 1, 0);
    pairs_lt_med_lo = pairs_lt_med_hi = pairs_gt_max_hi = pairs_ge_max_lo = near_ten = 0;
    for (int a = 1; a <= N; ++a) {
      for (int k = 1; k <= K; ++k) pos_sum[a] += relv(a, k);
      for (int b = a + 1; b <= N; ++b) {
        double s = dist2(d, a, b, false);
        dd_at(a, b) = dd_at(b, a) = s;
        count_pair(s, 1);
        near_ten += contains(kTen, a) != contains(kTen, b) && std::sqrt(s) < ten_outside;
      }
    }
    for (int a = 1; a <= N; ++a) recount_nn(a);
    sum19 = 0;
    for (std::size_t x = 0; x < maps.d19.size(); ++x)
      for (std::size_t y = x + 1; y < maps.d19.size(); ++y) sum19 += std::sqrt(dd_of(maps.d19[x], maps.d19[y]));
  }

  // Input k of point p has moved from old to its present value: the kept
  // distances, counts and nearest neighbours follow.
  void distance_update(int p, int k, int old) {
    double w = width_milli(k), xn = relv(p, k), xo = double(old - lo(k)) / w;
    pos_sum[p] += xn - xo;
    bool ten_p = contains(kTen, p);
    for (int j = 1; j <= N; ++j) {
      if (j == p) continue;
      double xj = relv(j, k), before = dd_of(p, j);
      double after = before + (xn - xj) * (xn - xj) - (xo - xj) * (xo - xj);
      dd_at(p, j) = dd_at(j, p) = after;
      count_pair(before, -1);
      count_pair(after, 1);
      if (ten_p != contains(kTen, j)) near_ten += (std::sqrt(after) < ten_outside) - (std::sqrt(before) < ten_outside);
      if (in19[p] && in19[j]) sum19 += std::sqrt(after) - std::sqrt(before);
      if (after < dd_of(j, nn_of[j])) nn_of[j] = p;
      else if (nn_of[j] == p && after > before) recount_nn(j);
    }
    recount_nn(p);
  }

  // How far the values, sorted, are from a median inside band b: the values
  // that must lie below b.hi (the lower half and the middle) and those that
  // must lie above b.lo.
  static double median_miss(std::vector<double> v, Band b) {
    std::sort(v.begin(), v.end());
    std::size_t n = v.size(), up = n / 2;  // v[up] is the upper middle value
    double miss = 0;
    for (std::size_t r = 0; r <= up; ++r) miss += std::max(0.0, v[r] - b.hi);
    for (std::size_t r = (n - 1) / 2; r < n; ++r) miss += std::max(0.0, b.lo - v[r]);
    return miss;
  }
  static double band_miss(double x, Band b) { return std::max(0.0, b.lo - x) + std::max(0.0, x - b.hi); }

  std::vector<int> early_nn_pts, late_pts;

  double distance_cost(bool verbose = false) const {
    std::vector<double> en, ln, lm;
    for (int i : early_nn_pts) en.push_back(std::sqrt(dd_of(i, nn_of[i])));
    for (int i : late_pts) ln.push_back(std::sqrt(dd_of(i, nn_of[i]))), lm.push_back(pos_sum[i] / K);
    long long half = static_cast<long long>(N) * (N - 1) / 4;  // the lower middle of the sorted pairs
    double med_miss = double(std::max(0LL, pairs_lt_med_lo - half + 1) + std::max(0LL, half + 1 - pairs_lt_med_hi));
    double np19 = double(maps.d19.size()) * (maps.d19.size() - 1) / 2;
    double c = median_miss(en, b_early_nn) + median_miss(ln, b_late_nn) + 10 * median_miss(lm, b_late_mean) +
               1e-3 * med_miss + 0.1 * double(pairs_gt_max_hi + (pairs_ge_max_lo == 0) + near_ten) +
               100 * band_miss(sum19 / np19, b_mean19);
    if (verbose)
      std::printf("distances: early nn %.4f late nn %.4f late mean %.4f pairs below median %lld/%lld (%lld) above max %lld/%lld near ten %lld D19 mean %.5f cost %.5g\n",
                  median(en), median(ln), median(lm), pairs_lt_med_lo, pairs_lt_med_hi, half, pairs_gt_max_hi, pairs_ge_max_lo,
                  near_ten, sum19 / np19, c);
    return c;
  }

  // Inputs whose bound values a swap in this fit leaves alone: the column
  // counts of the late block and of D22's inputs 114-124 stay.
  static bool swap_free(int k) { return k != 11 && k != 21 && k != 37 && k != 63 && k <= 113; }

  // Point p moves its bound in an input where its nearest neighbour q holds
  // none to an input where q holds that bound; false when no such swap keeps
  // the levels, the mean band and the odd multiples.
  bool bound_swap_towards(int p, int q, bool lower) {
    std::vector<int> from, to;
    for (int k = 1; k <= K; ++k) {
      if (!swap_free(k)) continue;
      int bp = d.at(p, k), bq = d.at(q, k), b = lower ? lo(k) : hi(k);
      if (bp == b && bq != b) from.push_back(k);
      if (bq == b && bp != lo(k) && bp != hi(k)) to.push_back(k);
    }
    if (from.empty() || to.empty()) return false;
    return guarded_swap(p, from[rng.below(static_cast<int>(from.size()))], lower, to);
  }

  void fit_distances(int iters) {
    early_nn_pts.clear();
    late_pts.clear();
    for (int i = 1; i <= 310; ++i)
      if (!contains(kTen, i)) early_nn_pts.push_back(i);
    for (int i = 311; i <= N; ++i) late_pts.push_back(i);
    distance_start();
    double cost = distance_cost(true);
    std::vector<int> row(K + 1);
    for (int it = 0; it < iters && cost > 0; ++it) {
      int p = late_pts[rng.below(static_cast<int>(late_pts.size()))], q = nn_of[p];
      for (int k = 1; k <= K; ++k) row[k] = d.at(p, k);
      // A late point steps towards its nearest neighbour or moves a bound
      // to where the neighbour holds it; or any point steps anywhere.
      double r = rng.uni();
      bool moved;
      if (r < 0.35) {
        int k = rng.range(1, K);
        moved = d.at(p, k) != d.at(q, k) && step_move(p, k, d.at(q, k) > d.at(p, k) ? 1 : -1);
      } else if (r < 0.6) {
        moved = bound_swap_towards(p, q, rng.uni() < 0.6);
      } else {
        p = rng.range(1, N);
        for (int k = 1; k <= K; ++k) row[k] = d.at(p, k);
        moved = step_move(p, rng.range(1, K), rng.uni() < 0.5 ? 1 : -1);
      }
      if (!moved) continue;
      std::vector<int> changed;
      // Input 37 keeps its count of 2.0 in the late block.
      if (p >= 311 && d.at(p, 37) != row[37]) moved = false;
      for (int k = 1; k <= K; ++k)
        if (d.at(p, k) != row[k]) changed.push_back(k), distance_update(p, k, row[k]);
      double c = moved ? distance_cost() : INFINITY;
      if (c <= cost) {
        cost = c;
        continue;
      }
      for (int k : changed) {
        int v = d.at(p, k);
        level_count_change(p, k, v, -1);
        level_count_change(p, k, row[k], 1);
        d.at(p, k) = row[k];
        distance_update(p, k, v);
      }
    }
    distance_cost(true);
  }

  // With rows held for other sets the late block is pulled about more, and
  // three facts of D22 need their own passes (each a no-op when it holds):
  // any two of its points 1-12 differ in at least the stated number of
  // inputs, and no two of its grid points are nearer (physical units) than
  // its stated nearest grid pair.
  void fit_d22_first() {
    const Json& f = fact_by_id(facts.at("D22"), "first-twelve").at("first");
    const int from = f.at("over").at(0), to = f.at("over").at(1), want = f.at("min");
    for (int x = from; x <= to; ++x)
      for (int y = x + 1; y <= to; ++y) {
        const int a = maps.d22.at(x - 1), b = maps.d22.at(y - 1);
        if (contains(kTen, a) && contains(kTen, b)) {
          // Two three-decimal points move by the cluster's own small steps.
          while (differing_inputs(d, a, b) < want && cluster_apart(a, b)) {
          }
          continue;
        }
        // A step of either point (one whose facts fix the value leaves it to the other).
        for (int guard = 0; guard < 400 && differing_inputs(d, a, b) < want; ++guard) {
          const int k = rng.range(1, K);
          if (d.at(a, k) != d.at(b, k)) continue;
          const int dir = rng.uni() < 0.5 ? 1 : -1;
          for (int p : {a, b})
            if (!contains(kTen, p) && step_move(p, k, dir)) break;
        }
      }
  }
  // Moves three-decimal points a and b apart in one input, when every input
  // keeps its spread limits and the cluster's figures come no farther from
  // their targets; false when no such move exists. First an off-grid value
  // they share takes a value a few thousandths away at one of them (with
  // its tied inputs).
  bool cluster_apart(int a, int b) {
    const double before = cluster_cost();
    for (int k = 1; k <= K; ++k) {
      if (d.at(a, k) != d.at(b, k) || (group_of[k] >= 0 && kGroups[group_of[k]][0] != k)) continue;
      for (int p : {b, a}) {
        if (is_fixed(p, k) || !is_off(p, k)) continue;
        const int old = d.at(p, k);
        for (int delta : {1, -1, 2, -2, 3, -3, 4, -4, 6, -6, 9, -9}) {
          const int v = old + delta;
          if (v % 50 == 0 || v < std::max(lo(k) + 1, 701) || v > std::min(hi(k) - 1, 3926)) continue;
          for (int kk : tied(k)) d.at(p, kk) = v;
          bool ok = true;
          for (int kk : tied(k)) ok &= input_ok(kk);
          if (ok && cluster_cost() <= before + 1e-12) return true;
          for (int kk : tied(k)) d.at(p, kk) = old;
        }
      }
    }
    // Else a bound both hold moves, at one of them, to another input where
    // the cluster sits at that bound and the point is off the grid; the
    // input it leaves takes the point's old off-grid value of that input,
    // shifted into its own range, so each keeps its count of bound values.
    for (int k = 1; k <= K; ++k) {
      if (d.at(a, k) != d.at(b, k) || group_of[k] >= 0 || k == 112) continue;
      const bool low = d.at(a, k) == lo(k);
      if (!low && d.at(a, k) != hi(k)) continue;
      for (int p : {b, a}) {
        const int o = p == a ? b : a;
        if (is_fixed(p, k)) continue;
        for (int k2 : low ? low_in : high_in) {
          if (k2 == k || group_of[k2] >= 0 || is_fixed(p, k2) || !is_off(p, k2) || d.at(o, k2) == (low ? lo(k2) : hi(k2))) continue;
          const int old_k = d.at(p, k), old_k2 = d.at(p, k2);
          int v = low ? lo(k) + (old_k2 - lo(k2)) : hi(k) - (hi(k2) - old_k2);
          if (v % 50 == 0) v += low ? 1 : -1;
          if (v <= lo(k) || v >= hi(k) || v < 701 || v > 3926 || v == d.at(o, k)) continue;
          d.at(p, k) = v;
          d.at(p, k2) = low ? lo(k2) : hi(k2);
          if (input_ok(k) && input_ok(k2) && cluster_cost() <= before + 1e-12) {
            on_grid_slot[ten_index(p)][k] = 0;
            on_grid_slot[ten_index(p)][k2] = 1;
            return true;
          }
          d.at(p, k) = old_k;
          d.at(p, k2) = old_k2;
        }
      }
    }
    std::printf("D22 first twelve: D10 points %d and %d stay at %d differing inputs; equal in", a, b, differing_inputs(d, a, b));
    for (int k = 1; k <= K; ++k)
      if (d.at(a, k) == d.at(b, k)) std::printf(" %d:%d%s", k, d.at(a, k), is_off(a, k) ? "" : "g");
    std::printf("\n");
    return false;
  }
  void fit_d22_grid_gap() {
    const Json& cl = fact_by_id(facts.at("D22"), "cluster");
    const std::vector<int> three = ints(cl.at("points"));
    const int sa = maps.d22.at(cl.at("grid_closest").at("pair").at(0).get<int>() - 1);
    const int sb = maps.d22.at(cl.at("grid_closest").at("pair").at(1).get<int>() - 1);
    const double gap = dec(cl.at("grid_closest").at("value")) + 0.00005;
    std::vector<int> grid;
    for (std::size_t j = 0; j < maps.d22.size(); ++j)
      if (!contains(three, static_cast<int>(j) + 1)) grid.push_back(maps.d22[j]);
    for (std::size_t x = 0; x < grid.size(); ++x)
      for (std::size_t y = x + 1; y < grid.size(); ++y) {
        const int a = grid[x], b = grid[y];
        if ((a == sa && b == sb) || (a == sb && b == sa)) continue;
        for (int guard = 0; guard < 2000 && std::sqrt(dist2(d, a, b, true)) < gap; ++guard) {
          // A step of one of the two away from the other.
          const int p = rng.uni() < 0.5 ? a : b, o = p == a ? b : a, k = rng.range(1, K);
          step_move(p, k, d.at(p, k) >= d.at(o, k) ? 1 : -1);
        }
      }
  }

  void build() {
    stated_values();
    early_points();
    late_points();
    neighbourhood();
    ten_points();
    fit_cluster(knobs.cluster_iters);
    fit_bounds(300000);
    fit_columns();
    fit_levels();
    for (int round = 0; round < 3; ++round) {
      level_cost_full();
      fit_means();
      fit_ties();
      fit_family_spread();
      fit_odd();
      fit_far();
      fit_bounds(100000);
      fit_columns();
      fit_levels();
    }
    level_cost_full();
    fit_ties();
    fit_family_spread();
    fit_columns();
    fit_levels();
    fit_means();
    level_cost_full();
    fit_spread();
    fit_early_median();
    fit_distances(2000000);
    // The last fits are small and each keeps what the others set, but for
    // the few values they share; two passes settle them, and a third after
    // the distance figures have been brought back to their digits.
    for (int pass = 0; pass < 3; ++pass) {
      if (!held_cells.empty()) {
        fit_d22_first();
        fit_d22_grid_gap();
      }
      if (pass == 2) fit_distances(200000);
      fit_columns();
      level_cost_full();
      fit_odd();
      fit_family_spread();
      fit_differ();
      fit_ties();
      fit_far();
      // The passes for D22 step early points too: their median mean
      // position comes back to its digits.
      if (!held_cells.empty()) fit_early_median();
    }
  }
};


}  // namespace

std::vector<int> d10_point_map(const Json& set_facts) {
  for (const Json& f : set_facts.at("facts"))
    if (f.value("check", "") == "d10_point_map") return f.at("map").get<std::vector<int>>();
  throw std::runtime_error(set_facts.value("set", "?") + ": no point map (d10_point_map) in its fact file");
}

DesignSetData build_d10(const TableBuild& tb, const Json& options) {
  FamilyFacts facts = {{"D10", tb.facts}};
  for (const char* name : {"D19", "D20", "D21", "D22"}) facts[name] = read_fact_file(tb, "sets", name);
  Maps maps{d10_point_map(facts["D19"]), d10_point_map(facts["D20"]), d10_point_map(facts["D21"]), d10_point_map(facts["D22"])};
  const Json& dims = fact_by_id(tb.facts, "dims");
  if (dims.at("npts") != N || dims.at("nin") != K) throw std::runtime_error("D10: the recipe is made for 544 points by 124 inputs");
  const Json& off = fact_by_id(tb.facts, "offgrid-points");
  kTen = ints(off.at("points"));
  kTenOff = ints(off.at("counts"));
  kGroups = fact_by_id(tb.facts, "tied-groups").at("groups").get<std::vector<std::vector<int>>>();
  Builder b(std::move(maps), facts, options.at("not_fixed").get<std::set<std::string>>(), knobs_of(options), tb.seed());
  if (options.contains("held_counterparts")) b.held_cells = d10_counterpart_cells(tb, options.at("held_counterparts").get<std::vector<std::string>>());
  b.build();
  DesignSetData set;
  set.name = "D10";
  set.npts = b.d.npts;
  set.nin = b.d.nin;
  set.s.resize(b.d.v.size());
  // The quotient of two exact integers, correctly rounded: the double
  // nearest to the decimal with three places.
  for (int k = 1; k <= set.nin; ++k)
    for (int i = 1; i <= set.npts; ++i) set.s[static_cast<std::size_t>(k - 1) * set.npts + (i - 1)] = b.d.at(i, k) / 1000.0;
  return set;
}

void build_d10_subset(TableBuild& tb) {
  const DesignSetData& d10 = tb.set_named("D10");
  const std::vector<int> map = d10_point_map(tb.facts);
  DesignSetData set;
  set.name = tb.name;
  set.npts = static_cast<int>(map.size());
  set.nin = d10.nin;
  set.s.resize(static_cast<std::size_t>(set.npts) * set.nin);
  for (int k = 1; k <= set.nin; ++k)
    for (int j = 1; j <= set.npts; ++j) {
      if (map[j - 1] < 1 || map[j - 1] > d10.npts) throw std::runtime_error(tb.name + ": the point map names no D10 point");
      set.s[static_cast<std::size_t>(k - 1) * set.npts + (j - 1)] = d10.at(map[j - 1], k);
    }
  tb.write_set(set, kD10FamilyComments);
}

}  // namespace tavrel::builder
