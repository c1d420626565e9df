/*
 * Starts a helper program with its standard input and output on pipes, and waits for the line in
 * which it reports its window's id. The object owns both pipe ends and the child process until
 * destruction.
 */
#include "other_window.h"

#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include <X11/Xlib.h>

namespace zorv_test {

OtherWindow::OtherWindow(const std::string& title, const std::string& rgb, int width, int height) {
  int to_child[2], from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ == 0) {
    dup2(to_child[0], STDIN_FILENO);
    dup2(from_child[1], STDOUT_FILENO);
    close(to_child[1]);
    close(from_child[0]);
    execl(ZORV_X11_TEST_WINDOW, ZORV_X11_TEST_WINDOW, title.c_str(), rgb.c_str(), std::to_string(width).c_str(),
          std::to_string(height).c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Once the parent's copy of the write end is closed, a helper that exits early gives fscanf an
  // end of file instead of an endless wait.
  close(to_child[0]);
  close(from_child[1]);
  input_ = to_child[1];
  out_ = fdopen(from_child[0], "r");
  unsigned long id = 0;
  if (std::fscanf(out_, "ready %lu", &id) != 1) throw std::runtime_error("test window did not come up");
  id_ = id;
}

OtherWindow::~OtherWindow() {
  // Must come before waitpid, which would otherwise wait for a helper still waiting for its input
  // to close.
  close(input_);
  waitpid(pid_, nullptr, 0);
  std::fclose(out_);
}

void OtherWindow::raise() const {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return;
  XRaiseWindow(display, id_);
  XSync(display, False);
  XCloseDisplay(display);
}

}  // namespace zorv_test
