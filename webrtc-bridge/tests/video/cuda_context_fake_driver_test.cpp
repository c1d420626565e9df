// The shared CUDA context and the NVIDIA support test against the stand-in driver libraries.
#include <gtest/gtest.h>

#include <cstdlib>

#include "video_coding/cuda_context.h"
#include "video_coding/video_decoder_factory.h"
#include "video_test_support.h"

namespace {

using livekit_ffi::CudaContext;

TEST(CudaContextFake, DriverVersionBoundary) {
  auto& cuda = CudaContext::instance();
  ::setenv("FAKE_CUDA_DRIVER_VERSION", "10020", 1);
  {
    video_test::LogCapture log(rtc::LS_ERROR);
    EXPECT_FALSE(cuda.is_cuda_available());
    EXPECT_EQ(log.count("CUDA driver version is not higher than the required version. 10020"), 1);
  }
  ::setenv("FAKE_CUDA_DRIVER_VERSION", "11000", 1);
  EXPECT_TRUE(cuda.is_cuda_available());
  ::unsetenv("FAKE_CUDA_DRIVER_VERSION");
  ::setenv("FAKE_CUDA_VERSION_FAILS", "1", 1);
  {
    video_test::LogCapture log(rtc::LS_ERROR);
    // A version query that fails counts as no CUDA, and the driver's error is logged.
    EXPECT_FALSE(cuda.is_cuda_available());
    EXPECT_EQ(log.count("CudaContext error CUDA_ERROR_FAKE"), 1);
  }
  ::unsetenv("FAKE_CUDA_VERSION_FAILS");
  ::setenv("FAKE_CUDA_DEVICES", "0", 1);
  {
    video_test::LogCapture log(rtc::LS_ERROR);
    // The version is accepted here, but there is no device to use. A failed Initialize takes no
    // reference, so no Release is owed for it.
    EXPECT_FALSE(cuda.Initialize());
    EXPECT_EQ(log.count("No CUDA devices found."), 1);
    EXPECT_EQ(cuda.refs(), 0);
  }
  ::unsetenv("FAKE_CUDA_DEVICES");
}

// The context is one object for the whole process, so each test has to bring the count back to 0
// for the next one.
TEST(CudaContextFake, ReferenceCounting) {
  auto& cuda = CudaContext::instance();
  video_test::LogCapture log(rtc::LS_INFO);
  cuda.Release();  // refs 0: nothing, no log
  EXPECT_EQ(log.count("CUDA context"), 0);
  ASSERT_TRUE(cuda.Initialize());
  EXPECT_EQ(log.count("CUDA device name: Fake GPU"), 1);
  // The second call creates nothing and only raises the count, so it takes two calls of Release to
  // destroy the context.
  ASSERT_TRUE(cuda.Initialize());
  EXPECT_EQ(log.count("reusing existing context (refs=2)."), 1);
  EXPECT_NE(cuda.GetContext(), nullptr);
  cuda.Release();
  EXPECT_EQ(log.count("CUDA context released (refs=1)."), 1);
  cuda.Release();
  EXPECT_EQ(log.count("CUDA context destroyed successfully (refs=0)."), 1);
  EXPECT_EQ(cuda.refs(), 0);
}

TEST(CudaContextFake, NvidiaFactoryListsTheCardsFormatsAndHoldsTheContext) {
  ::setenv("FAKE_CUDA_MAJOR", "3", 1);
  {
    // The inner block ends the factory's life, and with it its reference, before the count is
    // checked for 0.
    webrtc::NvidiaVideoDecoderFactory factory;
    EXPECT_EQ(factory.GetSupportedFormats().size(), 2u);
    EXPECT_EQ(CudaContext::instance().refs(), 1);
  }
  EXPECT_EQ(CudaContext::instance().refs(), 0);
  ::setenv("FAKE_CUDA_MAJOR", "8", 1);
  webrtc::NvidiaVideoDecoderFactory factory;
  EXPECT_EQ(factory.GetSupportedFormats().size(), 6u);
  ::unsetenv("FAKE_CUDA_MAJOR");
}

TEST(CudaContextFake, SupportTestAndItsSwitch) {
  EXPECT_TRUE(livekit_ffi::nvidia_decoding_supported());
  video_test::LogCapture log(rtc::LS_INFO);
  ::setenv("LK_DISABLE_NVDEC", "", 1);
  // The variable is set to an empty string, which shows that its presence switches NVDEC off,
  // whatever its value.
  EXPECT_FALSE(livekit_ffi::nvidia_decoding_supported());
  webrtc::NvidiaVideoDecoderFactory one, two;
  EXPECT_TRUE(one.GetSupportedFormats().empty());
  // The direct call and the two factories together leave a single message in the log.
  EXPECT_EQ(log.count("NVIDIA NVDEC disabled because LK_DISABLE_NVDEC is set."), 1);
  ::unsetenv("LK_DISABLE_NVDEC");
}

}  // namespace
