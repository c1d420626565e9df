// A private D-Bus session for tests of the credential store: its own dbus-daemon and, when
// asked, a gnome-keyring-daemon on it, unlocked with a test password, keeping its keyrings in
// a temporary folder, or another program serving the secret service (a stand-in). Make one
// before the process first talks to the session bus (libsecret and GIO keep their first
// connection); it points DBUS_SESSION_BUS_ADDRESS at itself.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace zorv_platform::credentials::testing {

// Another program serving the secret service's name.
struct ServiceProgram {
  std::filesystem::path path;
};

class KeyringSession {
 public:
  explicit KeyringSession(bool with_keyring);
  // The secret service is that program, its standard output kept for service_said().
  explicit KeyringSession(const ServiceProgram& service);
  ~KeyringSession();
  KeyringSession(const KeyringSession&) = delete;
  KeyringSession& operator=(const KeyringSession&) = delete;

  bool ready() const { return ready_; }
  const std::filesystem::path& folder() const { return folder_; }
  // How many lines the service program has written that are `line`.
  int service_said(std::string_view line) const;

 private:
  std::filesystem::path folder_;
  pid_t bus_ = -1;
  pid_t keyring_ = -1;
  bool ready_ = false;

  bool start_bus();
};

}  // namespace zorv_platform::credentials::testing
