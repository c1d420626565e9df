// The local port: remembered in the file "port", kept by a program that has been used, and
// probed among ten only by a program never used before.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "net/socket.h"

namespace zorv_lib::port {

struct PortRange {
  std::uint16_t first = 14520;
  std::uint16_t count = 10;
  std::uint16_t last() const { return static_cast<std::uint16_t>(first + count - 1); }
  bool contains(std::uint32_t port) const { return port >= first && port <= last(); }
};

// The application folders looked at for the used-program rule; empty paths did not resolve.
struct AppFolders {
  std::filesystem::path config;
  std::filesystem::path data;
  std::filesystem::path local_data;
  std::filesystem::path cache;
};

struct ChosenPort {
  std::uint16_t port;
  net::Fd listener;  // bound on 127.0.0.1 and listening
};

struct TakenPort {
  std::uint16_t port;
  std::error_code error;
};

using PortChoice = std::variant<ChosenPort, TakenPort>;

// The remembered port in the text of the file "port", or nothing when it names none.
std::optional<std::uint16_t> parse_port_file(std::string_view text, PortRange range = {});

// True when any folder holds an entry other than "logs" and "port".
bool program_was_used(const AppFolders& folders);

// Writes the port's digits to "port" in `folder`; failures are logged and otherwise ignored.
void write_down_port(const std::filesystem::path& folder, std::uint16_t port);

// `kept_port_wait`: how long a kept port that is in use is tried again before it counts as
// taken; a program started again by its predecessor finds the port held while that one ends.
PortChoice choose_port(const AppFolders& folders, PortRange range = {},
                       std::chrono::milliseconds kept_port_wait = std::chrono::milliseconds(0));

// The bilingual text of the dialog shown when the kept port is taken.
std::string port_taken_text(std::uint16_t port);

}  // namespace zorv_lib::port
