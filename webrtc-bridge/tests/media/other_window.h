#pragma once
// A window of another process on the test's X display, made by the x11_test_window helper with a
// known title, colour and size. Closing the helper's input ends it.
#include <sys/types.h>

#include <cstdio>
#include <string>

namespace zorv_test {

class OtherWindow {
 public:
  // Throws std::runtime_error when the helper does not show its window.
  OtherWindow(const std::string& title, const std::string& rgb, int width, int height);
  ~OtherWindow();
  OtherWindow(const OtherWindow&) = delete;
  OtherWindow& operator=(const OtherWindow&) = delete;

  unsigned long id() const { return id_; }
  // Other tests may open windows on the same display at the same time: puts ours on top again.
  void raise() const;

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  FILE* out_ = nullptr;
  unsigned long id_ = 0;
};

}  // namespace zorv_test
