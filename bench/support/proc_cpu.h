#pragma once
// Processor time (user and system) from a /proc stat file: of a process (/proc/<pid>/stat) or of
// one of its threads (/proc/<pid>/task/<tid>/stat), in seconds; 0 when it cannot be read.
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace bench_support {

inline double cpu_seconds(const std::string& stat_file) {
  std::ifstream stat(stat_file);
  std::string line;
  if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) return 0;
  // The fields after the command's closing parenthesis start at the third; utime is the 14th,
  // stime the 15th.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  uint64_t utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace bench_support
