// Checks of the model tables shared by the families of models.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fact_check.h"

namespace tavrel::facts {

// Every value of the named tables and scalars is the double nearest to a
// decimal of at most `digits` significant digits.
TAVREL_FACT_CHECK(table_decimal_digits) {
  const int digits = fact.at("digits").get<int>();
  const auto& m = ctx.model();
  for (const auto& t : fact.at("tables")) {
    const std::string name = t.get<std::string>();
    std::vector<double> v;
    if (name == "sigmasqr") v = {m.sigmasqr};
    else if (name == "offset") v = {m.offset};
    else if (name == "theta") v = m.theta;
    else if (name == "beta") v = m.beta;
    else if (name == "pcoef") v = m.pcoef;
    else throw FactFailed("no table " + name);
    for (std::size_t i = 0; i < v.size(); ++i) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.*e", digits - 1, v[i]);
      if (std::strtod(buf, nullptr) != v[i])
        throw FactFailed(name + "(" + std::to_string(i + 1) + ") = " + format_double(v[i]) + " has more than " +
                         std::to_string(digits) + " digits");
    }
  }
}

}  // namespace tavrel::facts
