// The main of every test program: GoogleTest's, after the program's own logging set-up, so
// that a failing test can be read at any level (ZORV_LOG=trace ctest …). Without ZORV_LOG or
// ZORV_LOG_STYLE nothing is set up, and the loggers stay at errors only, as before.
#include <gtest/gtest.h>

#include <cstdlib>

#include "zorv_rt/log.h"

int main(int argc, char** argv) {
  if (std::getenv("ZORV_LOG") || std::getenv("ZORV_LOG_STYLE")) zorv_rt::init_logging();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
