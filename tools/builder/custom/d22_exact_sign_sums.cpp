// Stage d22_exact_sign_sums: exact sums of the positive and of the negative
// point weights, each rounded to the stated double,
// and the double sum in index order, bit for bit (all three read from the
// facts: g45_55_sign_sums and the "sum" in double order), by moving free
// weights by units in their last place.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "d22_stage_common.h"
#include "sums.h"

namespace tavrel::builder {

using namespace d22;

namespace {

// Meets exact sums of the positive and negative weights (each rounded to the
// stated double) and the double sum in index order, bit for bit, by moving
// free weights by units in their last place.
void exact_sign_sums(ModelData& m, const std::map<int, double>& st, double pos, double neg, double dsum, Prng& rng,
                     bool verbose) {
  auto side = [&](bool positive) {
    std::vector<int> v;
    for (int i = 1; i <= m.npts; ++i)
      if (!st.count(i) && (m.pcoef[i - 1] > 0) == positive) v.push_back(i - 1);
    std::sort(v.begin(), v.end(), [&](int a, int b) { return std::fabs(m.pcoef[a]) < std::fabs(m.pcoef[b]); });
    return v;
  };
  for (bool positive : {true, false}) {
    const auto idx = side(positive);
    std::vector<double> part;
    for (int i = 0; i < m.npts; ++i)
      if ((m.pcoef[i] > 0) == positive) part.push_back(m.pcoef[i]);
    part.push_back(-(positive ? pos : neg));
    const double r = exact_sum(part);  // sum - target, exactly, rounded once
    // A weight well above the residual takes it (its last place is far finer
    // than that of the sum).
    for (int i : idx)
      if (std::fabs(m.pcoef[i]) > 1e3 * std::fabs(r) + 1e-6) {
        m.pcoef[i] -= r;
        break;
      }
  }
  auto sums_hold = [&]() {
    std::vector<double> p, q;
    for (double v : m.pcoef) (v > 0 ? p : q).push_back(v);
    return exact_sum(p) == pos && exact_sum(q) == neg;
  };
  if (!sums_hold()) throw std::runtime_error("the sums of the positive and the negative weights are not met");
  // Pairs of one sign and one binade: one up by k units, the other down by
  // k, keep both exact sums; the rounding of the index-order sum moves.
  const auto ps = side(true), ns = side(false);
  long tries = 0;
  for (; tries < 5000000 && double_sum(m.pcoef) != dsum; ++tries) {
    const auto& s = (tries & 1) ? ns : ps;
    const int a = s[rng.below(s.size())], b = s[rng.below(s.size())];
    int ea, eb;
    std::frexp(m.pcoef[a], &ea);
    std::frexp(m.pcoef[b], &eb);
    if (a == b || ea != eb) continue;
    const double u = std::ldexp(1.0, ea - 53) * static_cast<double>(1 + rng.below(4));
    const double pa = m.pcoef[a], pb = m.pcoef[b];
    const double before = double_sum(m.pcoef);
    m.pcoef[a] = pa + u;
    m.pcoef[b] = pb - u;
    const double after = double_sum(m.pcoef);
    int ea2, eb2;
    std::frexp(m.pcoef[a], &ea2);
    std::frexp(m.pcoef[b], &eb2);
    // Keep a move that brings the double sum nearer, and any at random.
    const bool keep = ea2 == ea && eb2 == eb && (std::fabs(after - dsum) <= std::fabs(before - dsum) || rng.below(4) == 0);
    if (!keep) m.pcoef[a] = pa, m.pcoef[b] = pb;
  }
  if (!sums_hold() || double_sum(m.pcoef) != dsum) throw std::runtime_error("the index-order sum of the weights is not met");
  if (verbose) std::fprintf(stderr, "  index-order sum met after %ld tries\n", tries);
}

}  // namespace

TAVREL_BUILD_STAGE(d22_exact_sign_sums) {
  const Json fl = facts_to_meet(tb.facts);
  const Json* signs = nullptr;
  const Json* in_order = nullptr;
  for (const auto& f : fl) {
    if (f.value("check", "") == "g45_55_sign_sums") signs = &f;
    if (f.at("kind") == "sum" && f.value("table", "") == "pcoef" && f.value("order", "") == "double") in_order = &f;
  }
  if (!signs || !in_order) throw std::runtime_error("the facts state no sums by sign and in index order");
  exact_sign_sums(table_model(tb), stated_weights(fl), dec(signs->at("positive")), dec(signs->at("negative")),
                  dec(in_order->at("value")), tb.rng(), tb.verbose);
  tb.model_ready = true;
}

}  // namespace tavrel::builder
