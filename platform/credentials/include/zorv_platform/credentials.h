// The system's credential store (the Secret Service, through libsecret): one secret per entry,
// found by its target name.
//
// Threading: every call may be made from any thread and blocks it for at most its limit. The
// service's own work runs on a thread of its own that the call leaves behind past the limit (a
// keyring prompt nobody answers is dismissed then): nothing of the caller waits for the desktop's
// secret service any longer than the limit.
#pragma once

#include <chrono>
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

// How long a call waits for the secret service, prompts included. D-Bus's own default reply
// limit: long enough for a person to answer a keyring's unlock prompt.
inline constexpr std::chrono::milliseconds kAnswerLimit{25'000};

// Makes the entry of `user` for `service`.
Entry make_entry(std::string_view service, std::string_view user);

// The secret's bytes, or nothing when the store has no such entry. A store that does not answer
// within `limit` is a NoStorageAccess error ("… did not answer within 25 s").
std::expected<std::optional<std::vector<std::uint8_t>>, Error> read_secret(const Entry& entry,
                                                                           std::chrono::milliseconds limit = kAnswerLimit);

// Creates the entry or replaces its secret.
std::expected<void, Error> write_secret(const Entry& entry, std::span<const std::uint8_t> secret,
                                        std::chrono::milliseconds limit = kAnswerLimit);

// Removes the entry; true when there was one.
std::expected<bool, Error> delete_secret(const Entry& entry, std::chrono::milliseconds limit = kAnswerLimit);

// Overwrites `bytes` with zeros in a way the compiler keeps.
void wipe(std::span<std::uint8_t> bytes);
void wipe(std::string& text);

}  // namespace zorv_platform::credentials
