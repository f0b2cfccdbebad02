// The cost of starting and ending a process, for comparison with whole runs.
#include <cstdio>

int main() {
  std::fputs("done\n", stdout);
  return 0;
}
