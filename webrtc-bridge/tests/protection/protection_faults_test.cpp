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

TEST(ProtectionFaults, FrameOfAPayloadTypeTheTableMissesWaits) {
  auto provider = ProviderWithKey(kFaultKey);
  auto table = std::make_shared<livekit_ffi::PayloadCodecTable>();
  auto transformer = rtc::make_ref_counted<webrtc::FrameCryptorTransformer>(nullptr, "alice", FrameMediaType::kVideo, 0,
                                                                            provider, table);
  auto sink = rtc::make_ref_counted<CollectingSink>();
  transformer->RegisterTransformedFrameSinkCallback(sink, 1111);
  transformer->SetEnabled(true);
  // VP8 payload type 96 is not in the table yet: the frame waits.
  auto frame = std::make_unique<FakeVideoFrame>(Filled(40), Dir::kSender, "", true, 1111);
  transformer->Transform(std::move(frame));
  transformer->Transform(std::make_unique<FakeVideoFrame>(Bytes{}, Dir::kSender, "", false, 1111));
  auto first = sink->Next();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->GetData().empty());  // only the end marker came through
  // Known now: sealed with VP8's ten clear bytes of a key frame.
  table->Set(96, "video/VP8");
  frame = std::make_unique<FakeVideoFrame>(Filled(40), Dir::kSender, "", true, 1111);
  transformer->Transform(std::move(frame));
  auto sealed = sink->Next();
  ASSERT_TRUE(sealed);
  const Bytes plain = Filled(40);
  EXPECT_EQ(DataOf(*sealed).size(), 40u + 16 + 12 + 2);
  EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 10, DataOf(*sealed).begin()));
}

TEST(ProtectionFaults, ReceivedFrameOfAnUnknownPayloadTypeWaitsWithoutAFailure) {
  auto provider = ProviderWithKey(kFaultKey);
  Cryptor sender(provider, FrameMediaType::kVideo);
  auto sealed = sender.Run(Video(Filled(40), Dir::kSender, "video/VP8", true));
  ASSERT_TRUE(sealed);
  auto table = std::make_shared<livekit_ffi::PayloadCodecTable>();
  auto receiver = rtc::make_ref_counted<webrtc::FrameCryptorTransformer>(nullptr, "alice", FrameMediaType::kVideo, 0,
                                                                         provider, table);
  auto sink = rtc::make_ref_counted<CollectingSink>();
  auto log = std::make_shared<StateLog>();
  receiver->RegisterTransformedFrameSinkCallback(sink, 1111);
  receiver->RegisterObserver(log);
  receiver->SetEnabled(true);
  receiver->Transform(std::make_unique<FakeVideoFrame>(*sealed, Dir::kReceiver, "", true, 1111));
  receiver->Transform(std::make_unique<FakeVideoFrame>(Bytes{}, Dir::kReceiver, "", false, 1111));
  auto first = sink->Next();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->GetData().empty());  // dropped, only the end marker came through
  EXPECT_TRUE(log->states().empty());     // and no decryption failure reported
  table->Set(96, "video/VP8");
  receiver->Transform(std::make_unique<FakeVideoFrame>(*sealed, Dir::kReceiver, "", true, 1111));
  auto opened = sink->Next();
  ASSERT_TRUE(opened);
  EXPECT_EQ(DataOf(*opened), Filled(40));
}

TEST(ProtectionFaults, FramesShorterThanTheirTagDoNotOpen) {
  for (const Bytes& frame : {FromHex("0000"), FromHex("00 0c 00"), Bytes(14, 1)}) {
    auto parts = webrtc::SplitReceivedFrame(frame, 0, frame.size() >= 2 ? frame.size() - 2 : 0, false);
    if (parts) {
      EXPECT_FALSE(webrtc::OpenFrame(0, kFaultKey, *parts));
    }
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
