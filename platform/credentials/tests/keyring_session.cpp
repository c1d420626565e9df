/*
 * Sets up a throwaway session bus in a temporary folder and runs a secret service on it, either
 * gnome-keyring or a given program. Both constructors call start_bus() first; it changes this
 * process's bus address before the service is spawned, because the child finds the bus through the
 * inherited environment. A failed start leaves ready_ false, which callers check before use. The
 * destructor ends the service before the bus it talks to, then removes the folder.
 */
#include "keyring_session.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

extern char** environ;

namespace zorv_platform::credentials::testing {
namespace {

constexpr const char* kTestPassword = "zorv-test-keyring";

pid_t spawn(const std::vector<std::string>& argv, int stdin_fd = -1, const char* stdout_path = "/dev/null") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  posix_spawn_file_actions_addopen(&actions, 1, stdout_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The pointers lead into argv's own strings, which outlive the call; the list must end with a
  // null.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The guard matters because kill() takes -1 as every process it may signal and 0 as its own group.
// Waiting also reaps the child.
void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// Up to 200 tries with 25 ms between them, so about 5 s plus the time the condition itself takes.
bool wait_for(const std::function<bool()>& condition) {
  for (int i = 0; i < 200; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

bool name_has_owner(const char* name) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  // The "b" format writes a gboolean, which is as wide as an int, so a C++ bool would be too small
  // here.
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

}  // namespace

bool KeyringSession::start_bus() {
  char pattern[] = "/tmp/zorv-keyring-XXXXXX";
  folder_ = ::mkdtemp(pattern);
  auto bus_path = folder_ / "bus";
  // No service folders: nothing is started on demand, so a bus without a keyring stays so.
  std::ofstream(folder_ / "bus.conf") << "<busconfig><type>session</type><listen>unix:path=" << bus_path.string()
                                      << "</listen><policy context=\"default\"><allow send_destination=\"*\" "
                                         "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
                                         "</policy></busconfig>";
  // With --nofork the daemon stays the process spawned here, so bus_ is the right pid to stop
  // later.
  bus_ = spawn({"dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + (folder_ / "bus.conf").string()});
  // The socket file shows that the daemon has got as far as listening; a started process alone
  // does not.
  if (bus_ < 0 || !wait_for([&] { return std::filesystem::exists(bus_path); })) return false;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + bus_path.string()).c_str(), 1);
  return true;
}

KeyringSession::KeyringSession(const ServiceProgram& service) {
  if (!start_bus()) return;
  keyring_ = spawn({service.path.string()}, -1, (folder_ / "service.log").c_str());
  ready_ = keyring_ > 0 && wait_for([] { return name_has_owner("org.freedesktop.secrets"); });
}

int KeyringSession::service_said(std::string_view line) const {
  std::ifstream log(folder_ / "service.log");
  int count = 0;
  // Counts whole lines that match exactly, reading the log from its start on each call.
  for (std::string said; std::getline(log, said);) count += said == line;
  return count;
}

KeyringSession::KeyringSession(bool with_keyring) {
  if (!start_bus()) return;
  if (!with_keyring) {
    ready_ = true;
    return;
  }
  auto home = folder_ / "home";
  auto runtime = folder_ / "run";
  std::filesystem::create_directories(home / ".local/share");
  std::filesystem::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  int pipe_fds[2];
  // O_CLOEXEC keeps the write end out of the daemon. If it inherited that end, its standard input
  // would never reach end of file; the read end gets through as descriptor 0.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  keyring_ = spawn({"gnome-keyring-daemon", "--foreground", "--components=secrets", "--unlock"}, pipe_fds[0]);
  ::close(pipe_fds[0]);
  // No newline is sent: closing the write end is what finishes the password.
  [[maybe_unused]] auto written = ::write(pipe_fds[1], kTestPassword, std::strlen(kTestPassword));
  ::close(pipe_fds[1]);
  ready_ = keyring_ > 0 && wait_for([] { return name_has_owner("org.freedesktop.secrets"); });
}

KeyringSession::~KeyringSession() {
  // GIO's shared session connection ends the process (SIGTERM) when its bus goes, unless told
  // not to: the test outlives its bus.
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_object_unref(bus);
  }
  stop(keyring_);
  stop(bus_);
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

}  // namespace zorv_platform::credentials::testing
