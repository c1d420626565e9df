#include "lib/shell.h"

int main(int argc, char** argv) { return zorv_lib::run(argc, argv); }
