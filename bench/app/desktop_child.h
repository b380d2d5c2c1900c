#pragma once

// Shared by the desktop benchmarks that time fresh child processes: the child's report lines on
// a pipe, and the parent's summary figures.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace desktop_child {

// One line per event to the parent, on the pipe it passed down.
struct Reporter {
  int fd;
  void line(const std::string& text) const {
    const auto out = text + "\n";
    (void)!::write(fd, out.data(), out.size());
  }
};

// "min / median / max" of the runs.
inline std::string spread(std::vector<double> v, int digits = 0) {
  if (v.empty()) return "–";
  std::sort(v.begin(), v.end());
  char out[96];
  std::snprintf(out, sizeof out, "%.*f / %.*f / %.*f", digits, v.front(), digits, v[v.size() / 2], digits, v.back());
  return out;
}

inline double load_average() {
  std::ifstream in("/proc/loadavg");
  double l = 0;
  in >> l;
  return l;
}

}  // namespace desktop_child
