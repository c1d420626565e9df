// Without the NVIDIA driver every function answers "not found" and touches no output.
#include <gtest/gtest.h>

#include "zorv_platform/nvidia_runtime.h"

namespace {

TEST(NvidiaRuntime, AbsentDriverAnswersNotFound) {
  EXPECT_EQ(zorv_nvidia::load_nvidia_module(zorv_nvidia::kCudaLibrary), nullptr);
  EXPECT_EQ(zorv_nvidia::load_nvidia_module(zorv_nvidia::kCuvidLibrary), nullptr);
  int version = 1234;
  EXPECT_EQ(zorv_nvidia::cuDriverGetVersion(&version), zorv_nvidia::kCudaNotFound);
  EXPECT_EQ(version, 1234);
  EXPECT_EQ(zorv_nvidia::cuInit(0), zorv_nvidia::kCudaNotFound);
  CUvideodecoder decoder = nullptr;
  EXPECT_EQ(zorv_nvidia::cuvidCreateDecoder(&decoder, nullptr), zorv_nvidia::kCudaNotFound);
  EXPECT_EQ(decoder, nullptr);
}

}  // namespace
