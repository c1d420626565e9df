// The processes below a process (its children, theirs, and so on) as /proc lists them at the
// moment of the call, and their command lines: for tests and benchmarks that look at what a
// program started.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace zorv_test {

// Parents first; a process that ends meanwhile may be left out.
inline std::vector<pid_t> processes_below(pid_t pid) {
  std::multimap<pid_t, pid_t> children;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The name in parentheses may hold blanks and parentheses itself.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t parent = 0;
    if (rest >> state >> parent) children.emplace(parent, std::stoi(name));
  }
  std::vector<pid_t> below;
  std::vector<pid_t> pending{pid};
  for (std::size_t i = 0; i < pending.size(); ++i)
    for (auto [it, end] = children.equal_range(pending[i]); it != end; ++it) {
      pending.push_back(it->second);
      below.push_back(it->second);
    }
  return below;
}

// The command line of `pid`, its arguments joined by blanks; empty once it has ended.
inline std::string command_line(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(file)), {});
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

}  // namespace zorv_test
