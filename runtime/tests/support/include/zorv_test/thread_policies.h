// The scheduling policies of this process's threads of one name, as the kernel keeps the name
// (15 characters at most): for tests of which threads run in real time.
#pragma once

#include <sched.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zorv_test {

// Each with its flags (SCHED_RESET_ON_FORK among them); a thread that ends meanwhile may be
// left out.
inline std::vector<int> policies_of_threads(const std::string& name) {
  std::vector<int> found;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string got;
    std::getline(comm, got);
    if (got == name) found.push_back(sched_getscheduler(std::stoi(task.path().filename().string())));
  }
  return found;
}

}  // namespace zorv_test
