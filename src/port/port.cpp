/*
 * Picks the loopback port and returns it already bound, or says which port failed and why. A port
 * read back from disk, or any sign of earlier use, ties the program to one port, which is retried
 * but never swapped for another. Without either, the range is probed upwards and the first port
 * that binds is written down, which ties later starts to it.
 */
#include "port/port.h"

#include <charconv>
#include <fmt/format.h>
#include <fstream>
#include <sstream>
#include <thread>

#include "lib/log.h"
#include "zorv_rt/check.h"

namespace zorv_lib::port {
namespace fs = std::filesystem;

std::optional<std::uint16_t> parse_port_file(std::string_view text, PortRange range) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  // One plus sign is allowed and must go first, because from_chars does not accept it. "+14520"
  // gives 14520, while "++14520" fails the digit check.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint16_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // 70000 overflows 16 bits and is refused through ec; 14530 parses but lies just past the default
  // range of 14520 to 14529.
  if (ec != std::errc() || end != text.data() + text.size() || !range.contains(value)) return std::nullopt;
  return value;
}

bool program_was_used(const AppFolders& folders) {
  for (const auto* folder : {&folders.config, &folders.data, &folders.local_data, &folders.cache}) {
    if (folder->empty()) continue;
    std::error_code ec;
    // A folder that is missing or cannot be read sets ec and so counts as holding nothing.
    fs::directory_iterator it(*folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      auto name = it->path().filename().string();
      // write_down_port leaves "port" behind itself, so that entry is no proof of use.
      if (name != "logs" && name != "port") return true;
    }
  }
  return false;
}

void write_down_port(const fs::path& folder, std::uint16_t port) {
  auto warn = [&](const std::string& error) {
    log("zorv_lib::port")->warn("the port {} could not be written down: {}", port, error);
  };
  std::error_code ec;
  if (!folder.empty()) fs::create_directories(folder, ec);
  if (ec) return warn(net::describe(ec));
  std::ofstream file(folder / "port", std::ios::binary | std::ios::trunc);
  file << port;
  // Closing flushes the buffer, so a full disk shows in the stream's state only after this.
  file.close();
  if (!file) warn(fmt::format("{} could not be written", (folder / "port").string()));
}

namespace {

std::optional<std::uint16_t> remembered_port(const fs::path& folder, PortRange range) {
  std::ifstream file(folder / "port", std::ios::binary);
  if (!file) return std::nullopt;
  std::stringstream text;
  text << file.rdbuf();
  return parse_port_file(text.str(), range);
}

}  // namespace

PortChoice choose_port(const AppFolders& folders, PortRange range, std::chrono::milliseconds kept_port_wait) {
  ZORV_CHECK(range.count > 0, "there is at least one port");
  const fs::path& folder = folders.config;
  bool used = program_was_used(folders);
  auto remembered = remembered_port(folder, range);
  if (remembered || used) {
    // A used program whose port file is missing or invalid gets the first port of the range,
    // without probing.
    std::uint16_t port = remembered.value_or(range.first);
    // Written before binding, so a start that finds the port taken still leaves the same choice
    // for the next one.
    write_down_port(folder, port);
    const auto give_up = std::chrono::steady_clock::now() + kept_port_wait;
    auto bound = net::bind_loopback(port);
    // Only a port in use is worth waiting for; other errors end the loop at once. With a wait of
    // zero there is a single attempt.
    while (!bound && bound.error() == std::errc::address_in_use && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      bound = net::bind_loopback(port);
    }
    if (!bound) return TakenPort{port, bound.error()};
    return ChosenPort{port, std::move(*bound)};
  }
  std::error_code last_error;
  // The counter is wider than a port: with a range ending at 65535, a 16-bit one would wrap to 0
  // and the loop would not end.
  for (std::uint32_t port = range.first; port <= range.last(); ++port) {
    auto bound = net::bind_loopback(static_cast<std::uint16_t>(port));
    if (bound) {
      // Written only once bound, so ports that failed on the way are not remembered.
      write_down_port(folder, static_cast<std::uint16_t>(port));
      return ChosenPort{static_cast<std::uint16_t>(port), std::move(*bound)};
    }
    last_error = bound.error();
  }
  return TakenPort{range.last(), last_error};
}

std::string port_taken_text(std::uint16_t port) {
  return fmt::format(
      "Zorv kann nicht starten: Port {0} auf diesem Computer wird schon benutzt, von Zorv eines anderen Benutzers oder "
      "einem anderen Programm. Beende es und starte Zorv dann neu. Deine Sitzungen und Schlüssel sind unverändert."
      "\n\n"
      "Zorv cannot start: port {0} on this computer is already in use, by another user's Zorv or another program. "
      "Quit it and start Zorv again. Your sessions and keys are unchanged.",
      port);
}

}  // namespace zorv_lib::port
