// Against the tests' stand-in driver libraries: resolved functions are called, a function the
// library lacks answers "not found".
#include <gtest/gtest.h>

#include <cstring>

#include "zorv_platform/nvidia_runtime.h"

namespace {

TEST(NvidiaRuntime, LoadsTheLibrariesAndResolvesFunctions) {
  ASSERT_NE(zorv_nvidia::load_nvidia_module(zorv_nvidia::kCudaLibrary), nullptr);
  ASSERT_NE(zorv_nvidia::load_nvidia_module(zorv_nvidia::kCuvidLibrary), nullptr);
  int version = 0;
  EXPECT_EQ(zorv_nvidia::cuDriverGetVersion(&version), CUDA_SUCCESS);
  EXPECT_EQ(version, 12020);
  char name[80] = {};
  EXPECT_EQ(zorv_nvidia::cuDeviceGetName(name, sizeof name, 0), CUDA_SUCCESS);
  EXPECT_STREQ(name, "Fake GPU");
  EXPECT_EQ(zorv_nvidia::cuvidGetDecoderCaps(nullptr), CUDA_SUCCESS);
}

TEST(NvidiaRuntime, FunctionMissingFromAPresentLibraryAnswersNotFound) {
  void* host = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(zorv_nvidia::cuMemAllocHost_v2(&host, 64), zorv_nvidia::kCudaNotFound);
  EXPECT_EQ(host, reinterpret_cast<void*>(0x1));
  CUvideoctxlock lock = nullptr;
  EXPECT_EQ(zorv_nvidia::cuvidCtxLockCreate(&lock, nullptr), zorv_nvidia::kCudaNotFound);
  EXPECT_EQ(lock, nullptr);
  // Resolved once; the second call answers the same.
  EXPECT_EQ(zorv_nvidia::cuMemAllocHost_v2(&host, 64), zorv_nvidia::kCudaNotFound);
}

}  // namespace
