#pragma once
// The test media server as a process of its own (the program at `path`), for tests whose
// receiver must not share the server's process: its library clock, for one. Lines written to
// it are faults; each is answered with one line. Closing its input ends it. One thread.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "livekit_test/access_token.h"

namespace livekit::room::test {

class MediaServerProgram {
 public:
  explicit MediaServerProgram(const char* path) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    credentials_ = livekit_test::test_credentials();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      execl(path, path, "--port", "0", "--key", credentials_.key.c_str(), "--secret", credentials_.secret.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    auto first = read_line();
    if (first && first->starts_with("listening ")) url_ = first->substr(10);
  }
  ~MediaServerProgram() {
    if (to_ >= 0) close(to_);  // it ends with its input
    if (pid_ > 0) {
      int status = 0;
      for (int i = 0; i < 500 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(10'000);
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    if (from_ >= 0) close(from_);
  }
  MediaServerProgram(const MediaServerProgram&) = delete;
  MediaServerProgram& operator=(const MediaServerProgram&) = delete;

  // Empty when the program did not start.
  const std::string& url() const { return url_; }
  std::string token(const std::string& room, const std::string& identity) const {
    return livekit_test::sign_access_token({.room = room, .identity = identity}, credentials_);
  }

  // Sends one fault line; its answer, or nullopt after 10 s.
  std::optional<std::string> fault(const std::string& line) {
    const std::string sent = line + "\n";
    if (write(to_, sent.data(), sent.size()) != static_cast<ssize_t>(sent.size())) return std::nullopt;
    return read_line();
  }

 private:
  std::optional<std::string> read_line() {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      pollfd p{from_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
      char c = 0;
      if (read(from_, &c, 1) != 1) return std::nullopt;
      if (c == '\n') return line;
      line += c;
    }
  }

  livekit_test::ApiCredentials credentials_;
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string url_;
};

}  // namespace livekit::room::test
