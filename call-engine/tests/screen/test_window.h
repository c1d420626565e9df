#pragma once
// A window of another process on the test's X display (the screen_test_window program, whose
// path the build gives as ZORV_SCREEN_TEST_WINDOW), for tests that share a real window.
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace zorv_call::video {

// A window of another process; closes when the object goes.
class TestWindow {
 public:
  TestWindow(const char* title, int width, int height, bool moving) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      close(in[1]);
      close(out[0]);
      const std::string w = std::to_string(width), h = std::to_string(height);
      execl(ZORV_SCREEN_TEST_WINDOW, ZORV_SCREEN_TEST_WINDOW, title, w.c_str(), h.c_str(), moving ? "moving" : "still",
            nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    out_ = fdopen(out[0], "r");
    unsigned long id = 0;
    if (std::fscanf(out_, "ready %lu", &id) != 1) throw std::runtime_error("the test window did not come up");
    id_ = id;
  }
  ~TestWindow() { close_window(); }
  uint64_t id() const { return id_; }
  // The window is destroyed, its program still connected: no other window takes its id.
  void destroy_window() {
    if (pid_ <= 0) return;
    if (::write(stdin_, "close\n", 6) != 6) throw std::runtime_error("the test window is gone");
    char closed[16] = {};
    if (std::fscanf(out_, "%15s", closed) != 1 || std::string(closed) != "closed")
      throw std::runtime_error("the test window did not close");
  }
  void close_window() {
    if (pid_ <= 0) return;
    ::close(stdin_);
    fclose(out_);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  FILE* out_ = nullptr;
  uint64_t id_ = 0;
};

}  // namespace zorv_call::video
