// A private D-Bus session for tests of the credential store: its own dbus-daemon and, when
// asked, a gnome-keyring-daemon on it, unlocked with a test password, keeping its keyrings in
// a temporary folder. Make one before the process first talks to the session bus (libsecret
// and GIO keep their first connection); it points DBUS_SESSION_BUS_ADDRESS at itself.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace zorv_platform::credentials::testing {

class KeyringSession {
 public:
  explicit KeyringSession(bool with_keyring);
  ~KeyringSession();
  KeyringSession(const KeyringSession&) = delete;
  KeyringSession& operator=(const KeyringSession&) = delete;

  bool ready() const { return ready_; }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  pid_t bus_ = -1;
  pid_t keyring_ = -1;
  bool ready_ = false;
};

}  // namespace zorv_platform::credentials::testing
