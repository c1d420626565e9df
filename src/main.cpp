#include "lib/memory_settings.h"
#include "lib/shell.h"

int main(int argc, char** argv) {
  zorv_lib::keep_small_heap();
  return zorv_lib::run(argc, argv);
}
