// A frame whose codec the payload-type table does not know yet, frames too short to open, and
// the protection fuzz target's seeds replayed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cryptor_harness.h"
#include "protection/frame_sealing.h"
#include "protection_fuzz_driver.h"

namespace protection_test {
namespace {
using webrtc::FrameMediaType;

Bytes Filled(size_t n, uint8_t seed = 7) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13);
  return b;
}

const Bytes kFaultKey(16, 0x3C);

TEST(ProtectionFaults, AnnexBFrameOfUnknownCodecWaitsForTheCodec) {
  auto provider = ProviderWithKey(kFaultKey);
  Cryptor sender(provider, FrameMediaType::kVideo);
  const Bytes h264 = FromHex("00000001 65 88 8000 11223344556677 000001 41 9a");
  // No mime type on the frame and no table: the codec is unknown.
  EXPECT_FALSE(sender.Run(Video(h264, Dir::kSender, "", true)));
  // Once the codec is known the same frame goes, with its clear header.
  auto out = sender.Run(Video(h264, Dir::kSender, "video/H264", true));
  ASSERT_TRUE(out);
  const size_t clear = webrtc::UnencryptedByteCount(FrameMediaType::kVideo, webrtc::FrameCodec::kH264, true, h264);
  ASSERT_GT(clear, 0u);
  EXPECT_TRUE(std::equal(h264.begin(), h264.begin() + clear, out->begin()));
  // A frame of an unknown codec without a start code is sealed whole, as before.
  EXPECT_TRUE(sender.Run(Video(Filled(40), Dir::kSender, "", true)));
}

TEST(ProtectionFaults, FramesShorterThanTheirTagDoNotOpen) {
  for (const Bytes& frame : {FromHex("0000"), FromHex("00 0c 00"), Bytes(14, 1)}) {
    auto parts = webrtc::SplitReceivedFrame(frame, 0, frame.size() >= 2 ? frame.size() - 2 : 0, false);
    if (parts) EXPECT_FALSE(webrtc::OpenFrame(0, kFaultKey, *parts));
  }
  webrtc::ReceivedFrameParts empty;
  EXPECT_FALSE(webrtc::OpenFrame(0, kFaultKey, empty));
}

TEST(ProtectionFuzzSeeds, ReplayWithoutFault) {
  size_t replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(ZORV_PROTECTION_FUZZ_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().filename().string());
    protection_fuzz::run_one(bytes.data(), bytes.size());
    ++replayed;
  }
  EXPECT_GE(replayed, 10u);
}

}  // namespace
}  // namespace protection_test
