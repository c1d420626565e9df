// A stand-in for a program whose window is shared: it opens a titled window that says whose it is
// (_NET_WM_PID), writes the window's id to a file, and then starts a command (a player) as its own
// child, so that what the command plays belongs to the window's program.
//   sounding_window ID_FILE TITLE COMMAND
// It stays until it is ended; the command ends with it (it is killed when its parent goes).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: sounding_window ID_FILE TITLE COMMAND\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 1;
  Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 320, 240, 0, 0, 0xffffff);
  XStoreName(display, window, argv[2]);
  const unsigned long pid = static_cast<unsigned long>(getpid());
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XMapWindow(display, window);
  XSync(display, False);
  {
    std::ofstream id(std::string(argv[1]) + ".part");
    id << window << "\n";
  }
  std::rename((std::string(argv[1]) + ".part").c_str(), argv[1]);

  const pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    execl("/bin/sh", "sh", "-c", argv[3], static_cast<char*>(nullptr));
    _exit(127);
  }
  // Ended by a signal; the window goes with the connection.
  for (;;) pause();
}
