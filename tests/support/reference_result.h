// The result file that a complete run must leave, from this process's own
// evaluation: the same func and the same F27.16 conversion as the binary.
#pragma once

#include <string>

namespace tavrel::test {

// The 1932 bytes for the design x (124 values).
std::string reference_result_file(const double* x);

// The same for the design with all 124 values equal to `value`.
std::string reference_result_file(double value);

}  // namespace tavrel::test
