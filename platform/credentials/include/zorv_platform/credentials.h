// The system's credential store (the Secret Service, through libsecret): one secret per entry,
// found by its target name. Blocking calls; they may be made from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorv_platform::credentials {

// The largest secret an entry holds.
inline constexpr std::size_t kLargestSecret = 2'560;

// One credential: service and user name it, target is the key it is stored under.
struct Entry {
  std::string service;
  std::string user;
  std::string target;   // "<user>.<service>"
  std::string comment;  // the client that made it
};

enum class ErrorKind {
  NoStorageAccess,  // no store to talk to (no Secret Service, locked and not unlockable)
  PlatformFailure,  // the store answered with an error
  TooLong,          // the secret is over kLargestSecret bytes
};

struct Error {
  ErrorKind kind;
  std::string text;  // ready to show: "Couldn't access platform secure storage: …" etc.
};

// Makes the entry of `user` for `service`.
Entry make_entry(std::string_view service, std::string_view user);

// The secret's bytes, or nothing when the store has no such entry.
std::expected<std::optional<std::vector<std::uint8_t>>, Error> read_secret(const Entry& entry);

// Creates the entry or replaces its secret.
std::expected<void, Error> write_secret(const Entry& entry, std::span<const std::uint8_t> secret);

// Removes the entry; true when there was one.
std::expected<bool, Error> delete_secret(const Entry& entry);

// Overwrites `bytes` with zeros in a way the compiler keeps.
void wipe(std::span<std::uint8_t> bytes);
void wipe(std::string& text);

}  // namespace zorv_platform::credentials
