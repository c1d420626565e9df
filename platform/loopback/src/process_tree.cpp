#include <fstream>
#include <sstream>
#include <string>

#include "zorv_platform/loopback/process_sound.h"

namespace zorv_platform::loopback {

namespace {
// The parent of `pid`, or 0 when it cannot be read.
pid_t parent_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return 0;
  // The command name is in parentheses and may hold blanks; the fields after it are plain.
  auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 1));
  char state;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}
}  // namespace

bool in_process_tree(pid_t pid, pid_t root) {
  for (int depth = 0; pid > 1 && depth < 256; ++depth) {
    if (pid == root) return true;
    pid = parent_of(pid);
  }
  return pid == root;
}

}  // namespace zorv_platform::loopback
