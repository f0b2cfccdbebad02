// start_weights: the weights the solve starts from. The stated weights (and
// the plan's "targets", {"k": "decimal"}, weights it chooses to steer a
// cluster of close points, met exactly like stated ones), and random ones
// with the stated number of negative weights and sizes log-uniform in
// "size" ([smallest, largest]), summing to zero; "initial" ({"k": "decimal"})
// sets single start weights; "from_start" starts from the weights the stage
// before "scalars" left (the draws are made all the same, so that the stream
// goes on as without it).
#include <cmath>

#include "fact_check.h"
#include "model_build.h"

namespace tavrel::builder {

using facts::number;

TAVREL_BUILD_STAGE(start_weights) {
  ModelData& m = model_of(tb);
  ModelBuild& b = model_build(tb);
  b.stated_pcoef = b.aims.stated("pcoef");
  for (const auto& [k, v] : facts::list_field(options, "targets").items()) b.stated_pcoef[std::stoi(k)] = number(v);
  b.negative = b.aims.count("pcoef", "negative");
  int negative = b.negative;
  Vec& w0 = b.start;
  w0 = Vec::Zero(m.npts);
  std::vector<int> free_points;
  for (int i = 1; i <= m.npts; ++i) {
    if (b.stated_pcoef.count(i)) {
      w0(i - 1) = b.stated_pcoef[i];
      negative -= b.stated_pcoef[i] < 0;
    } else {
      free_points.push_back(i);
    }
  }
  if (negative < 0) negative = static_cast<int>(free_points.size()) / 2;
  std::vector<int> order = free_points;
  b.rng.shuffle(order);
  const Json size = options.value("size", Json::array({"0.5", "20"}));
  const Real lo = std::log(static_cast<Real>(number(size[0])));
  const Real hi = std::log(static_cast<Real>(number(size[1])));
  for (std::size_t n = 0; n < order.size(); ++n)
    w0(order[n] - 1) = (static_cast<int>(n) < negative ? -1 : 1) * std::exp(lo + b.rng.unit() * (hi - lo));
  for (const auto& [k, v] : facts::list_field(options, "initial").items()) w0(std::stoi(k) - 1) = number(v);
  if (options.value("from_start", false)) {
    const ModelData& before = record_before(tb, "start_weights");
    for (int i = 0; i < m.npts; ++i) w0(i) = before.pcoef[i];
  }
  // Zero sum: scale the free weights of the sign that has too much.
  Real pos = 0, neg = 0, total = w0.sum();
  for (int i : free_points) (w0(i - 1) > 0 ? pos : neg) += w0(i - 1);
  for (int i : free_points) {
    if (total > 0 && w0(i - 1) < 0) w0(i - 1) *= (neg - total) / neg;
    if (total < 0 && w0(i - 1) > 0) w0(i - 1) *= (pos - total) / pos;
  }
}

}  // namespace tavrel::builder
