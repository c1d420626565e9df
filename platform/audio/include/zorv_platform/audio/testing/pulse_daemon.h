#pragma once
// Tests' own PulseAudio server: a private daemon with two null sinks ("Zorv Sink A", the default,
// and "Zorv Sink B") on a socket in a temporary folder. The test process's environment points
// at it, so no other server is touched. Stopped by its process id when the fixture goes; the
// server and every child started here also end when the test process dies without that (a
// crash), so none of them outlives it holding the test runner's output open.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zorv_platform::audio::testing {

class PulseDaemon {
 public:
  PulseDaemon() {
    char tmpl[] = "/tmp/zorv-pulse-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("no temporary folder");
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "run");
    {
      std::ofstream pa(dir_ / "server.pa");
      pa << "load-module module-null-sink sink_name=zorv_a rate=48000 channels=2 "
            "sink_properties=\"device.description='Zorv Sink A'\"\n"
         << "load-module module-null-sink sink_name=zorv_b rate=44100 channels=2 "
            "sink_properties=\"device.description='Zorv Sink B'\"\n"
         << "load-module module-native-protocol-unix socket=" << (dir_ / "native").string() << " auth-anonymous=1\n"
         << "set-default-sink zorv_a\n"
         << "set-default-source zorv_a.monitor\n";
    }
    setenv("HOME", (dir_ / "home").c_str(), 1);
    setenv("PULSE_RUNTIME_PATH", (dir_ / "run").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
    setenv("PULSE_SERVER", ("unix:" + (dir_ / "native").string()).c_str(), 1);
    unsetenv("PULSE_SINK");
    unsetenv("PULSE_SOURCE");
    std::string script = (dir_ / "server.pa").string();
    std::string log = (dir_ / "daemon.log").string();
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      die_with(parent);
      // Off the session bus: every daemon there claims the one name org.PulseAudio1, so a
      // second test's server would refuse to start.
      // (libdbus would otherwise find the bus again through the X display).
      setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
      unsetenv("DISPLAY");
      freopen(log.c_str(), "w", stderr);
      freopen("/dev/null", "w", stdout);
      // Ahead of ordinary work where the user may, as a desktop's sound server runs: a busy
      // machine must not make the test's own server drop blocks.
      execlp("pulseaudio", "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--system=no",
             "--disallow-exit", "--use-pid-file=no", "--realtime=yes", "--high-priority=yes", "--log-target=stderr",
             "-F", script.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
      up = std::filesystem::exists(dir_ / "native") && run("pactl info >/dev/null 2>&1") == 0;
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (!up) throw std::runtime_error("the test's PulseAudio server did not start");
    // A null sink sleeps through blocks of up to 2 s until someone asks for less: a recorder of
    // each monitor that asks for 10 ms, as our own streams do, keeps it at sound speed from the
    // start. It takes the monitor's own format, so nothing is resampled. A player of silence did
    // the same at three to five times the daemon's work: its 10 ms made the sink render every
    // 2.5 ms, and at the player's rate it was resampled all the while.
    for (const char* sink : {"zorv_a", "zorv_b"})
      keepers_.push_back(spawn(std::string("parec --latency-msec=10 --raw --fix-format --fix-rate --fix-channels -d ") +
                               sink + ".monitor >/dev/null 2>&1"));
    for (int i = 0; i < 200; ++i) {
      if (output("pactl list sinks | awk '/^\\tLatency:/{ if ($2 > 200000) n++ } END { print n+0 }'") == "0\n") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    throw std::runtime_error("the test's null sinks did not come to sound speed");
  }
  ~PulseDaemon() {
    for (pid_t k : keepers_) end_child(k);
    if (pid_ > 0) {
      kill(pid_, SIGCONT);
      kill(pid_, SIGTERM);
      int status = 0;
      for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A shell command with the daemon's environment; its exit status.
  static int run(const std::string& cmd) { return std::system(cmd.c_str()); }
  // A command's standard output.
  static std::string output(const std::string& cmd) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
    if (!p) return out;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p.get())) > 0) out.append(buf.data(), n);
    return out;
  }
  // The name of the sink that our (client name "zorv") playback stream is on; empty when none.
  static std::string sink_of_our_stream() {
    return output(
        "pactl list sink-inputs | awk '/^Sink Input/{s=\"\"} /^\\tSink: /{s=$2} "
        "/application.name = \"zorv\"/{print s}' | head -1 | "
        "xargs -r -I{} sh -c \"pactl list short sinks | awk '\\$1=={}{print \\$2}'\"");
  }
  static std::string source_of_our_stream() {
    return output(
        "pactl list source-outputs | awk '/^Source Output/{s=\"\"} /^\\tSource: /{s=$2} "
        "/application.name = \"zorv\"/{print s}' | head -1 | "
        "xargs -r -I{} sh -c \"pactl list short sources | awk '\\$1=={}{print \\$2}'\"");
  }

  // Starts a shell command in the background; end it with `end_child`.
  static pid_t spawn(const std::string& cmd) {
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
      die_with(parent);
      execl("/bin/sh", "sh", "-c", ("exec " + cmd).c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid;
  }
  // Asks the child to end and reaps it; one that does not end within 2 s (it may have been
  // started with interrupts ignored) is killed.
  static void end_child(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGINT);
    int status = 0;
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid, &status, WNOHANG) != 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }

  // A stop signal to a process of many threads is only queued when kill() returns: the thread
  // chosen for it has yet to run, and the others go on until it does. Returns once every thread
  // of the server is stopped (false if that took more than `limit`), so that what follows meets a
  // server that cannot answer.
  bool stop(std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    kill(pid_, SIGSTOP);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!all_threads_stopped()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  void resume() { kill(pid_, SIGCONT); }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  bool all_threads_stopped() const {
    std::error_code ec;
    int threads = 0;
    for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
      std::ifstream f(t.path() / "stat");
      std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      // The state follows the command name, which is in parentheses and may hold any character.
      auto close = stat.rfind(')');
      if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'T') return false;
      ++threads;
    }
    return !ec && threads > 0;
  }
  // In a forked child: killed when the test process goes (the signal is tied to the forking
  // thread, and these are forked from the test's own thread).
  static void die_with(pid_t parent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);  // the parent died before the signal was armed
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::vector<pid_t> keepers_;
};

}  // namespace zorv_platform::audio::testing
