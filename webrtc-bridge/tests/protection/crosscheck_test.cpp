// Our encrypted frames and data packets against an independent implementation of the same
// formats (tools/crosscheck.py on python3-cryptography), both ways, and real H.264/H.265 access
// units made by ffmpeg through encryption with emulation prevention.
#include <gtest/gtest.h>

#include "cryptor_harness.h"
#include "external_tools.h"
#include "protection/crypto.h"
#include "protection/data_packet_cryptor.h"
#include "protection/frame_format.h"

namespace {

using namespace protection_test;
using webrtc::FrameMediaType;
using nlohmann::json;

const Bytes kMaterial = FromHex("00112233445566778899aabbccddeeff0123456789abcdef0123456789abcdef");

// Makes repeatable bytes without a plain run: for seed 1 they start 7, 21, 35, 49, 59, 72, with
// sums beyond 255 wrapping. Being deterministic matters because Cases() is built twice and the
// results are compared by position.
Bytes Filled(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed * 7 + i * 13 + (i % 5 == 0 ? 0 : 1) * (i & 3));
  return b;
}

struct FrameCase {
  std::string kind, codec;
  bool key_frame;
  Bytes plain;
};

std::string MimeOf(const std::string& codec) { return "video/" + codec; }

// Audio frames ignore the codec and the key frame flag, which is why the audio case leaves the
// codec empty.
std::unique_ptr<webrtc::TransformableFrameInterface> MakeFrame(const FrameCase& c, Bytes data, Dir dir) {
  if (c.kind == "audio") return std::make_unique<FakeAudioFrame>(std::move(data), dir);
  return std::make_unique<FakeVideoFrame>(std::move(data), dir, MimeOf(c.codec), c.key_frame);
}

// The cases vary what stays unencrypted: audio, VP8 key and delta frames, a VP9 frame of just 2
// bytes, and H.264 and H.265 units whose payloads contain start-code-like zeros.
std::vector<FrameCase> Cases() {
  Bytes late_slice = FromHex("00000001 0605");
  // Pads the leading unit to 400 bytes so that the slice begins late. By the rule in
  // FirstSliceClear its clear part would end at 406, beyond the 255 that ClipRoundTrip takes as
  // the limit.
  late_slice.resize(400, 0x55);
  for (uint8_t b : FromHex("00000001 65 88 84 00 00 00 01 02 03")) late_slice.push_back(b);
  return {
      {"audio", "", false, Filled(100, 1)},
      {"video", "vp8", true, Filled(300, 2)},
      {"video", "vp8", false, Filled(50, 3)},
      {"video", "vp9", false, Filled(2, 4)},
      {"video", "h264", true, FromHex("00000001 6742c01e aabbcc 00000001 68ce3c80 000001 65 88 0000 0000 01 02 03 000003")},
      {"video", "h264", true, late_slice},
      {"video", "h265", true, FromHex("00000001 40010c01 00000001 2601 af09 00000000 0001 00")},
  };
}

TEST(CrossCheck, FramesBothWays) {
  TempDir dir;
  const auto settings = DefaultSettings();
  auto provider = ProviderWithKey(kMaterial, 5, settings);
  json in{{"material", ToHex(kMaterial)}, {"salt", ToHex(settings.ratchet_salt)}};
  for (const auto& c : Cases()) {
    // A fresh cryptor for each case, since the media type is fixed when it is made.
    Cryptor sender(provider, c.kind == "audio" ? FrameMediaType::kAudio : FrameMediaType::kVideo);
    sender.transformer->SetKeyIndex(5);
    auto sealed = sender.Run(MakeFrame(c, c.plain, Dir::kSender));
    ASSERT_TRUE(sealed);
    // Appending to a missing JSON key creates the array. Frames and results are matched by
    // position alone, so the order of pushes must stay that of Cases().
    in["frames"].push_back({{"kind", c.kind}, {"codec", c.codec}, {"key_frame", c.key_frame},
                            {"plain", ToHex(c.plain)}, {"encrypted", ToHex(*sealed)}, {"key_index", 5}});
    // Without the encrypted bytes: these are for Python to seal and for us to open.
    in["to_encrypt"].push_back(
        {{"kind", c.kind}, {"codec", c.codec}, {"key_frame", c.key_frame}, {"plain", ToHex(c.plain)}, {"key_index", 5}});
  }
  const json out = PythonCrossCheck(dir, in);
  // A null result means the tool didn't run, which must fail the test and not pass as agreement.
  ASSERT_FALSE(out.is_null()) << "the Python cross-check did not run";

  // The derivations agree: AES key (16 bytes) and ratchet step (32 bytes).
  auto key_set = provider->HandlerFor("alice")->KeySetAt(5);
  EXPECT_EQ(ToHex(Bytes(key_set->encryption_key.begin(), key_set->encryption_key.end())), out["key"]);
  // Compares the derived material itself, so a ratchet mismatch shows up here and not as an
  // unexplained decryption failure.
  auto next = provider->HandlerFor("alice")->NextMaterial(kMaterial);
  EXPECT_EQ(ToHex(Bytes(next.begin(), next.end())), out["next_material"]);

  const auto cases = Cases();
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(out["frames_ok"][i].get<bool>()) << "python could not open our frame " << i;
    Cryptor receiver(provider, cases[i].kind == "audio" ? FrameMediaType::kAudio : FrameMediaType::kVideo);
    auto opened = receiver.Run(MakeFrame(cases[i], FromHex(out["encrypted"][i].get<std::string>()), Dir::kReceiver));
    ASSERT_TRUE(opened) << "we could not open python's frame " << i;
    EXPECT_EQ(*opened, cases[i].plain) << i;
  }
}

TEST(CrossCheck, DataPacketsBothWays) {
  TempDir dir;
  const auto settings = DefaultSettings();
  auto provider = ProviderWithKey(kMaterial, 2, settings);
  webrtc::DataPacketCryptor cryptor(0, provider);
  json in{{"material", ToHex(kMaterial)}, {"salt", ToHex(settings.ratchet_salt)}};
  // The empty payload checks that a packet consisting of nothing but the tag passes in both
  // directions.
  const std::vector<Bytes> payloads = {Bytes{}, Bytes{'h', 'i'}, Filled(5000, 9)};
  for (const auto& p : payloads) {
    auto packet = cryptor.Encrypt("alice", 2, p);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->data.size(), p.size() + 16);
    in["packets"].push_back(
        {{"plain", ToHex(p)}, {"data", ToHex(packet->data)}, {"iv", ToHex(packet->iv)}, {"key_index", 2}});
    in["packets_to_encrypt"].push_back({{"plain", ToHex(p)}, {"key_index", 2}});
  }
  const json out = PythonCrossCheck(dir, in);
  ASSERT_FALSE(out.is_null()) << "the Python cross-check did not run";
  for (size_t i = 0; i < payloads.size(); ++i) {
    EXPECT_TRUE(out["packets_ok"][i].get<bool>()) << i;
    // Data and IV travel as separate fields in a data packet, so both must come from Python's
    // answer.
    webrtc::EncryptedPacket packet{FromHex(out["packets"][i]["data"].get<std::string>()),
                                   FromHex(out["packets"][i]["iv"].get<std::string>()), 2};
    auto plain = cryptor.Decrypt("alice", packet);
    ASSERT_TRUE(plain) << i;
    EXPECT_EQ(*plain, payloads[i]);
  }
}

// An independent count of the bytes that stay clear up to the first slice. For 00 00 00 01 65 88
// the match is at 1, the type is 0x65 & 0x1F = 5, and the result is 6: the start code, the type
// byte and one more. In H.265 those last two are the whole unit header. Returns 0 when there is no
// slice.
size_t FirstSliceClear(const Bytes& au, bool h265) {
  for (size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      const uint8_t b = au[i + 3];
      const int t = h265 ? (b >> 1) & 0x3F : b & 0x1F;
      const bool slice = h265 ? (t < 10 || (t >= 16 && t <= 21)) : (t == 1 || t == 5);
      if (slice) return i + 5;
    }
  }
  return 0;
}

// Sends real access units through our sender and receiver and then has Python open the same
// encrypted frames in one run at the end.
void ClipRoundTrip(bool h265) {
  TempDir dir;
  const auto units = EncodeClip(dir, h265);
  ASSERT_GE(units.size(), 8u) << "ffmpeg made no clip";
  const std::string codec = h265 ? "h265" : "h264";
  auto provider = ProviderWithKey(kMaterial);
  Cryptor sender(provider, FrameMediaType::kVideo);
  Cryptor receiver(provider, FrameMediaType::kVideo);
  json in{{"material", ToHex(kMaterial)}, {"salt", ToHex(DefaultSettings().ratchet_salt)}};
  bool saw_late_slice = false;
  for (size_t i = 0; i < units.size(); ++i) {
    const Bytes& au = units[i];
    const size_t slice_clear = FirstSliceClear(au, h265);
    // A header length above 255 isn't usable, so such a unit is expected to be encrypted from its
    // first byte: 406 becomes 0, while 24 stays 24.
    const size_t clear = slice_clear <= 255 ? slice_clear : 0;
    saw_late_slice |= slice_clear > 255;
    // The key frame flag varies from unit to unit, while Python is told false for all of them.
    // Both must still agree, so for these codecs the clear length can't depend on the flag.
    auto sealed = sender.Run(std::make_unique<FakeVideoFrame>(au, Dir::kSender, MimeOf(codec), i % 4 == 0, 1111,
                                                              uint32_t(9000 * i)));
    ASSERT_TRUE(sealed) << i;
    // Parameter sets, SEI and the slice's first bytes stay clear; nothing after them looks like a
    // start code, so the receiver finds the same header length.
    EXPECT_TRUE(std::equal(au.begin(), au.begin() + clear, sealed->begin())) << i;
    // Counts again on the encrypted bytes, as a receiver has to. If the ciphertext contained
    // something like an earlier slice, the two sides would disagree on the header length and
    // decryption would fail.
    EXPECT_EQ(webrtc::UnencryptedByteCount(FrameMediaType::kVideo, h265 ? webrtc::FrameCodec::kH265 : webrtc::FrameCodec::kH264,
                                           false, *sealed),
              clear)
        << i;
    auto opened = receiver.Run(std::make_unique<FakeVideoFrame>(*sealed, Dir::kReceiver, MimeOf(codec), i % 4 == 0,
                                                                1111, uint32_t(9000 * i)));
    ASSERT_TRUE(opened) << i;
    EXPECT_EQ(*opened, au) << i;
    in["frames"].push_back({{"kind", "video"}, {"codec", codec}, {"key_frame", false}, {"plain", ToHex(au)},
                            {"encrypted", ToHex(*sealed)}, {"key_index", 0}});
  }
  // Without such a unit in the clip the fallback to 0 would go untested, so its presence is
  // checked for H.264.
  if (!h265) {
    EXPECT_TRUE(saw_late_slice) << "x264's first access unit carries a long SEI";
  }
  const json out = PythonCrossCheck(dir, in);
  ASSERT_FALSE(out.is_null());
  for (size_t i = 0; i < units.size(); ++i) EXPECT_TRUE(out["frames_ok"][i].get<bool>()) << i;
}

TEST(FfmpegAccessUnits, H264ThroughEncryption) { ClipRoundTrip(false); }
TEST(FfmpegAccessUnits, H265ThroughEncryption) { ClipRoundTrip(true); }

}  // namespace
