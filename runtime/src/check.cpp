/*
 * Prints the calling thread's name, the source location and the message to stderr, then aborts the
 * process.
 */
#include "zorv_rt/check.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace zorv_rt {
namespace {

std::string thread_name() {
  // On Linux only the main thread's id equals the process id, so it is recognised whatever name it
  // carries.
  if (::syscall(SYS_gettid) == ::getpid()) return "main";
  char name[32] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) == 0 && name[0]) return name;
  return "<unnamed>";
}

}  // namespace

void panic(std::string_view message, std::source_location where) {
  std::string text(message);
  std::fprintf(stderr, "thread '%s' panicked at %s:%u:%u:\n%s\n", thread_name().c_str(), where.file_name(),
               static_cast<unsigned>(where.line()), static_cast<unsigned>(where.column()), text.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace zorv_rt
