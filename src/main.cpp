#include "lib/memory_settings.h"
#include "lib/shell.h"
#include "livekit_ffi/x_errors.h"

int main(int argc, char** argv) {
  // Before any thread: a window of another program that goes while it is shared costs an X
  // error, never the program.
  livekit_ffi::install_x_error_handler();
  zorv_lib::keep_small_heap();
  return zorv_lib::run(argc, argv);
}
