// Starting a program as a process of its own, apart from this one.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace zorv_desktop {

// Starts the program at `path` (a full path) with `args` in a session of its own, and does not
// wait for it. Only standard input, output and error are handed on: this process's sockets,
// files and engine helper channels would otherwise stay open in the new one, keeping ports,
// connections and helper processes of this one alive after it ends. Why it could not start,
// if it could not.
std::expected<void, std::string> start_detached(const std::string& path, const std::vector<std::string>& args);

}  // namespace zorv_desktop
