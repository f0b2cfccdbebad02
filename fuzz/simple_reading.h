// A second reading of the design-file rules, written plainly from the rules
// themselves and sharing no code with the program's reader: the fuzz targets
// compare the program against it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrel::fuzz {

struct SimpleRead {
  bool taken = false;  // false: the read took no value
  double value = 0.0;
};

struct SimpleOutcome {
  std::vector<SimpleRead> reads;  // the reads that ended without failure
  std::string failure;            // message text of the failed read, or empty
};

// Runs up to `count` reads over the whole file `data`, stopping at the first
// failure.
SimpleOutcome read_simply(std::string_view data, int count);

}  // namespace tavrel::fuzz
