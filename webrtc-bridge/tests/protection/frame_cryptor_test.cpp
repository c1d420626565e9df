#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <gtest/gtest.h>

#include <rtc_base/thread.h>

#include "cryptor_harness.h"
#include "protection/crypto.h"
#include "protection/frame_format.h"
#include "protection/frame_sealing.h"
#include "zorv_test/eventually.h"

namespace {

using namespace protection_test;
using webrtc::FrameMediaType;

const Bytes kKey(16, 0x5A);

Bytes Filled(size_t n, uint8_t seed = 7) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 31);
  return b;
}

bool HasStartCode(std::span<const uint8_t> b) {
  for (size_t i = 0; i + 2 < b.size(); ++i)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) return true;
  return false;
}

TEST(FrameCryptor, AudioFrameLayout) {
  auto provider = ProviderWithKey(kKey, 3);
  Cryptor sender(provider, FrameMediaType::kAudio);
  sender.transformer->SetKeyIndex(3);
  const Bytes plain = Filled(100);
  auto out = sender.Run(std::make_unique<FakeAudioFrame>(plain, Dir::kSender));
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 130u);
  EXPECT_EQ((*out)[0], plain[0]);
  EXPECT_EQ((*out)[128], 0x0C);
  EXPECT_EQ((*out)[129], 3);
  // The IV starts with SSRC and RTP timestamp.
  EXPECT_EQ(Bytes(out->begin() + 116, out->begin() + 124), FromHex("000008ae 000003c0"));

  Cryptor receiver(provider, FrameMediaType::kAudio);
  auto back = receiver.Run(std::make_unique<FakeAudioFrame>(*out, Dir::kReceiver));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, plain);
  ASSERT_TRUE(receiver.log->WaitFor(1));
  EXPECT_EQ(receiver.log->states(), std::vector{FrameCryptionState::kOk});
}

TEST(FrameCryptor, IvCounterPerSsrcModulo65535) {
  auto provider = ProviderWithKey(kKey);
  Cryptor sender(provider, FrameMediaType::kVideo);
  auto first = sender.Run(Video(Filled(50), Dir::kSender, "video/VP9", false, 1000));
  auto second = sender.Run(Video(Filled(50), Dir::kSender, "video/VP9", false, 4000));
  ASSERT_TRUE(first && second);
  auto word = [](const Bytes& f) {
    const size_t at = f.size() - 2 - 4;
    return uint32_t(f[at]) << 24 | uint32_t(f[at + 1]) << 16 | uint32_t(f[at + 2]) << 8 | f[at + 3];
  };
  const uint32_t c = 1000u - word(*first);
  EXPECT_LT(c, 65535u);
  EXPECT_EQ(4000u - word(*second), (c + 1) % 65535u);
  // A counter that is a multiple of 65535 contributes 0.
  auto iv = [](uint32_t counter) {
    const auto bytes = webrtc::MakeFrameIv(1, 4000, counter);
    return Bytes(bytes.begin(), bytes.end());
  };
  EXPECT_EQ(iv(65535u * 3), FromHex("00000001 00000fa0 00000fa0"));
  EXPECT_EQ(iv(65536u), FromHex("00000001 00000fa0 00000f9f"));
}

struct ClearCase {
  const char* name;
  std::string mime;
  bool key_frame;
  Bytes frame;
  size_t clear;
};

TEST(FrameCryptor, ClearHeaderPerCodec) {
  const Bytes h264 = FromHex("00000001 6742c01e aabbcc 00000001 68ce3c80 000001 65 88 8000 1122334455");
  const Bytes h264_no_slice = FromHex("00000001 6742c01e aabbcc 00000001 68ce3c80");
  const Bytes h265 = FromHex("00000001 40010c01 ffff 00000001 42010101 00000001 4401c172 00000001 2601 af09 4000112233");
  const ClearCase cases[] = {
      {"vp8 key", "video/VP8", true, Filled(40), 10},
      {"vp8 delta", "video/VP8", false, Filled(40), 3},
      {"vp9 two bytes", "video/VP9", false, Filled(2), 0},
      {"h264 idr", "video/H264", true, h264, 24},
      {"h264 no slice", "video/H264", true, h264_no_slice, 0},
      {"h265 idr", "video/H265", true, h265, 32},
  };
  for (const auto& c : cases) {
    auto provider = ProviderWithKey(kKey);
    Cryptor sender(provider, FrameMediaType::kVideo);
    Cryptor receiver(provider, FrameMediaType::kVideo);
    auto out = sender.Run(Video(c.frame, Dir::kSender, c.mime, c.key_frame));
    ASSERT_TRUE(out) << c.name;
    EXPECT_TRUE(std::equal(c.frame.begin(), c.frame.begin() + c.clear, out->begin())) << c.name;
    if (c.clear < c.frame.size()) {
      // One ciphertext byte equals its plain byte 1 time in 256; a run of up to eight does not.
      const size_t run = std::min<size_t>(8, c.frame.size() - c.clear);
      EXPECT_FALSE(std::equal(c.frame.begin() + c.clear, c.frame.begin() + c.clear + run,
                              out->begin() + c.clear))
          << c.name;
    }
    if (c.mime.find("26") != std::string::npos) {
      EXPECT_FALSE(HasStartCode(std::span(*out).subspan(c.clear))) << c.name;
    } else {
      EXPECT_EQ(out->size(), c.frame.size() + 30) << c.name;
    }
    auto back = receiver.Run(Video(*out, Dir::kReceiver, c.mime, c.key_frame));
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(*back, c.frame) << c.name;
  }
}

TEST(FrameCryptor, SliceBeyondByte253IsEncryptedWhole) {
  // A long SEI pushes the first slice's NAL header to byte 300. Its clear length (302) does not fit
  // the one-byte arithmetic; taken modulo 256 (46) a receiver, which finds no slice in the clear
  // bytes, would use 0 and never open the frame. Both ends use 0 instead.
  Bytes frame = FromHex("00000001 06 05");
  frame.resize(296, 0x55);
  for (uint8_t b : FromHex("00000001 65 88 84 00 33")) frame.push_back(b);
  ASSERT_EQ(frame[300], 0x65);
  EXPECT_EQ(webrtc::UnencryptedByteCount(FrameMediaType::kVideo, webrtc::FrameCodec::kH264, true, frame), 0u);
  // Just inside the limit the slice header stays clear.
  Bytes near = frame;
  near.erase(near.begin() + 200, near.begin() + 248);  // slice header now at 252
  EXPECT_EQ(webrtc::UnencryptedByteCount(FrameMediaType::kVideo, webrtc::FrameCodec::kH264, true, near), 254u);

  auto provider = ProviderWithKey(kKey);
  Cryptor sender(provider, FrameMediaType::kVideo);
  Cryptor receiver(provider, FrameMediaType::kVideo);
  for (const Bytes& f : {frame, near}) {
    auto out = sender.Run(Video(f, Dir::kSender, "video/H264", true));
    ASSERT_TRUE(out);
    const size_t clear = f.size() == frame.size() ? 0 : 254;
    EXPECT_FALSE(HasStartCode(std::span(*out).subspan(clear)));
    EXPECT_EQ(webrtc::UnencryptedByteCount(FrameMediaType::kVideo, webrtc::FrameCodec::kH264, true, *out), clear);
    auto back = receiver.Run(Video(*out, Dir::kReceiver, "video/H264", true));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, f);
  }
}

TEST(FrameCryptor, EscapedIvIsReadAfterUnescaping) {
  // SSRC 0x12000001 puts 00 00 01 inside the IV; the sender escapes it with the body.
  auto provider = ProviderWithKey(kKey);
  const uint32_t ssrc = 0x12000001;
  Cryptor sender(provider, FrameMediaType::kVideo, "alice", nullptr, ssrc);
  Cryptor receiver(provider, FrameMediaType::kVideo, "alice", nullptr, ssrc);
  const Bytes frame = FromHex("00000001 65 88 8000 1122334455667788");
  auto out = sender.Run(std::make_unique<FakeVideoFrame>(frame, Dir::kSender, "video/H264", true, ssrc, 90000));
  ASSERT_TRUE(out);
  EXPECT_EQ(Bytes(out->end() - 15, out->end() - 6), FromHex("12 0000 03 01 00015f90"));
  auto back = receiver.Run(std::make_unique<FakeVideoFrame>(*out, Dir::kReceiver, "video/H264", true, ssrc, 90000));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, frame);
}

TEST(FrameCryptor, EscapeRoundTripTable) {
  const Bytes cases[] = {FromHex(""), FromHex("000000"), FromHex("00000300"), FromHex("0000030303"),
                         FromHex("00 00 00 00 01 00 00 02 00 00"), Filled(999, 0)};
  for (const auto& c : cases) {
    Bytes escaped;
    webrtc::AppendEscaped(c, escaped);
    EXPECT_FALSE(HasStartCode(escaped));
    EXPECT_EQ(webrtc::Unescape(escaped), c) << ToHex(c);
  }
  Bytes escaped;
  webrtc::AppendEscaped(FromHex("00000100000203"), escaped);
  EXPECT_EQ(ToHex(escaped), "000003010000030203");
}

// The byte patterns of the format, searched the plain way: two zeros and then a byte.
bool HasTriple(const Bytes& in, size_t before, uint8_t max_third, uint8_t min_third = 0) {
  for (size_t i = 0; i + 2 < in.size() && i < before; ++i)
    if (in[i] == 0 && in[i + 1] == 0 && in[i + 2] <= max_third && in[i + 2] >= min_third) return true;
  return false;
}

// The clear bytes of an H.264 frame from their definition: the first slice's NAL header plus 2,
// 0 when there is none, none complete, or it lies too far in.
size_t PlainH264Clear(const Bytes& f) {
  size_t from = 0;
  for (;;) {
    size_t p = from;
    while (p + 2 < f.size() && !(f[p] == 0 && f[p + 1] == 0 && f[p + 2] == 1)) ++p;
    if (p + 3 >= f.size()) return 0;
    const size_t header = p + 3;
    const int type = f[header] & 0x1F;
    if (type == 1 || type == 5) return header + 2 <= 255 ? header + 2 : 0;
    from = header;
  }
}

// The searches for start codes and escapes skip ahead to the next two zeros, sixteen positions
// at a time, and the sealing path skips the escape pass when nothing needs escaping: each must
// find what a byte-by-byte search finds, wherever the pattern sits in and across those blocks.
TEST(FrameCryptor, PatternSearchesMatchTheirDefinitions) {
  const Bytes cases[] = {FromHex(""),         FromHex("0000"),     FromHex("000003"),   FromHex("000004"),
                         FromHex("00000000"), FromHex("01000002"), FromHex("ff0000ff"), FromHex("ff000001")};
  auto changes = [](const Bytes& in) {
    Bytes escaped;
    webrtc::AppendEscaped(in, escaped);
    return escaped != in;
  };
  for (const auto& c : cases) EXPECT_EQ(webrtc::NeedsEscaping(c), changes(c)) << ToHex(c);
  // Runs over a few bytes, zeros most often, of every length around the 16-byte blocks.
  const uint8_t alphabet[] = {0, 0, 0, 1, 3, 4, 0x41, 0x65, 0xff, 0xff, 0xff, 0xff};
  uint32_t seed = 12345;
  for (int n = 0; n < 20000; ++n) {
    Bytes in(static_cast<size_t>(n % 70));
    for (auto& b : in) {
      seed = seed * 1103515245u + 12345u;
      b = alphabet[(seed >> 16) % sizeof alphabet];
    }
    ASSERT_EQ(webrtc::NeedsEscaping(in), changes(in)) << ToHex(in);
    ASSERT_EQ(webrtc::NeedsEscaping(in), HasTriple(in, in.size(), 3)) << ToHex(in);
    ASSERT_EQ(webrtc::HasEscapeSequence(in), HasTriple(in, in.size() >= 3 ? in.size() - 3 : 0, 3, 3)) << ToHex(in);
    ASSERT_EQ(webrtc::UnencryptedByteCount(FrameMediaType::kVideo, webrtc::FrameCodec::kH264, false, in),
              PlainH264Clear(in))
        << ToHex(in);
  }
  // Long runs without zeros, as in ciphertext, and one pattern (a lone zero pair first, then
  // an escape) at every place in them: each block of a wide round, and every end.
  for (size_t n : {64u, 65u, 80u, 129u, 200u}) {
    for (size_t at = 0; at + 1 < n; ++at) {
      Bytes in(n, 0x41);
      in[at] = in[at + 1] = 0;
      if (at + 2 < n) in[at + 2] = 0x05;  // two zeros followed by a byte that needs no escape
      if (at + 6 < n) in[at + 4] = in[at + 5] = 0, in[at + 6] = 3;
      ASSERT_EQ(webrtc::NeedsEscaping(in), HasTriple(in, in.size(), 3)) << n << " " << at;
      ASSERT_EQ(webrtc::HasEscapeSequence(in), HasTriple(in, in.size() >= 3 ? in.size() - 3 : 0, 3, 3)) << n << " " << at;
      ASSERT_EQ(webrtc::NeedsEscaping(in), changes(in)) << n << " " << at;
    }
  }
}

// The frame layout from its definition: header | AES-GCM(body) and tag | IV | IV size, key index,
// all but the header escaped when the codec needs it.
Bytes ReferenceFrame(std::span<const uint8_t> key, const Bytes& plain, size_t header, std::span<const uint8_t> iv,
                     bool escape) {
  const Bytes clear(plain.begin(), plain.begin() + static_cast<ptrdiff_t>(header));
  Bytes tail;
  EXPECT_EQ(webrtc::AesGcmCrypt(webrtc::CryptoDirection::kEncrypt, 0, key, iv, clear,
                                std::span<const uint8_t>(plain).subspan(header), tail),
            0);
  tail.insert(tail.end(), iv.begin(), iv.end());
  tail.push_back(static_cast<uint8_t>(iv.size()));
  tail.push_back(0);
  Bytes out = clear;
  if (escape) webrtc::AppendEscaped(tail, out);
  else out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

struct KeptKeyCase {
  const char* mime;
  uint32_t ssrc;  // 0x12000001 puts 00 00 01 in the IV, so the H.264 frame takes the escape pass
};

// The sender keeps each key's cipher context from frame to frame: its frames are the bytes a
// fresh key would seal, also after a new key is filed at the index and after a ratchet, and a
// replaced key set is released once no frame uses it (its contexts, key schedules, with it).
// The receiver, with its kept contexts and buffers, opens every one.
TEST(FrameCryptor, KeptContextsSealAsFreshKeysAcrossKeyChanges) {
  for (const KeptKeyCase c : {KeptKeyCase{"video/VP9", 1111}, KeptKeyCase{"video/H264", 1111},
                              KeptKeyCase{"video/H264", 0x12000001}}) {
    auto provider = ProviderWithKey(kKey);
    Cryptor sender(provider, FrameMediaType::kVideo, "alice", nullptr, c.ssrc);
    Cryptor receiver(provider, FrameMediaType::kVideo, "alice", nullptr, c.ssrc);
    const auto codec = livekit_ffi::CodecFromMimeType(c.mime);
    const bool escape = webrtc::NeedsEmulationPrevention(FrameMediaType::kVideo, codec);
    const Bytes plain = c.mime == std::string("video/H264")
                            ? FromHex("00000001 65 88 8000 1122334455667788 99aabbccddeeff")
                            : Filled(300);
    const std::function<void()> changes[] = {
        [] {}, [&] { provider->StoreParticipantKey("alice", 0, Bytes(16, 0x77)); },
        [&] { provider->RatchetParticipant("alice", 0); }};
    uint32_t ts = 90000;
    for (const auto& change : changes) {
      const bool replaces = &change != &changes[0];
      std::weak_ptr<const webrtc::ParticipantKeyHandler::KeySet> before = provider->HandlerFor("alice")->KeySetAt(0);
      change();
      const auto key_set = provider->HandlerFor("alice")->KeySetAt(0);
      for (int i = 0; i < 3; ++i, ts += 3000) {
        // Sizes shrink and grow again through the buffers the cryptors keep.
        Bytes frame = plain;
        frame.resize(plain.size() + 40 * static_cast<size_t>(2 - i), 0x5c);
        auto out = sender.Run(std::make_unique<FakeVideoFrame>(frame, Dir::kSender, c.mime, true, c.ssrc, ts));
        ASSERT_TRUE(out);
        const size_t header = webrtc::UnencryptedByteCount(FrameMediaType::kVideo, codec, true, frame);
        auto parts = webrtc::SplitReceivedFrame(*out, header, 12, escape);
        ASSERT_TRUE(parts);
        EXPECT_EQ(ToHex(*out), ToHex(ReferenceFrame(key_set->encryption_key, frame, header, parts->iv, escape)))
            << c.mime << " ssrc " << c.ssrc << " frame " << i;
        EXPECT_EQ(receiver.Run(std::make_unique<FakeVideoFrame>(*out, Dir::kReceiver, c.mime, true, c.ssrc, ts)), frame)
            << c.mime << " ssrc " << c.ssrc << " frame " << i;
      }
      if (replaces) {
        EXPECT_TRUE(before.expired()) << c.mime;
      }
    }
  }
}

// A transformer keeps what one frame looked up (handler, key set, sink, the codec of a payload
// type) for the next: each change between two frames applies from the second.
TEST(FrameCryptor, WhatAFrameLookedUpFollowsEveryChangeByTheNextFrame) {
  auto provider = ProviderWithKey(kKey);
  auto codecs = std::make_shared<livekit_ffi::PayloadCodecTable>();
  codecs->Set(96, "video/VP8");
  auto sender = rtc::make_ref_counted<webrtc::FrameCryptorTransformer>(nullptr, "alice", FrameMediaType::kVideo, 0,
                                                                        provider, codecs);
  auto sink = rtc::make_ref_counted<CollectingSink>();
  sender->RegisterTransformedFrameSinkCallback(sink, 1111);
  sender->SetEnabled(true);
  uint32_t ts = 3000;
  // The frame says no codec of its own: the table tells it from its payload type.
  auto seal = [&](rtc::scoped_refptr<CollectingSink> to) -> std::optional<Bytes> {
    // Sealed on this thread: handed on, or dropped, by the time Transform returns.
    sender->Transform(std::make_unique<FakeVideoFrame>(Filled(60), Dir::kSender, "", false, 1111, ts += 3000));
    if (to->NothingWithin(std::chrono::milliseconds(0))) return std::nullopt;
    return DataOf(*to->Next());
  };
  auto opens_with = [&](const Bytes& key, const Bytes& sealed, const char* mime) {
    Cryptor receiver(ProviderWithKey(key), FrameMediaType::kVideo);
    return receiver.Run(Video(sealed, Dir::kReceiver, mime)) == Filled(60);
  };

  auto first = seal(sink);
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::equal(first->begin(), first->begin() + 3, Filled(60).begin())) << "VP8 keeps 3 bytes clear";
  EXPECT_TRUE(opens_with(kKey, *first, "video/VP8"));

  const Bytes other(16, 0x33);
  provider->StoreParticipantKey("alice", 0, other);
  auto rekeyed = seal(sink);
  ASSERT_TRUE(rekeyed);
  EXPECT_TRUE(opens_with(other, *rekeyed, "video/VP8")) << "a new key at the index";

  provider->RemoveParticipant("alice");
  EXPECT_FALSE(seal(sink)) << "the participant's handler is gone";
  provider->StoreParticipantKey("alice", 0, kKey);
  auto again = seal(sink);
  ASSERT_TRUE(again);
  EXPECT_TRUE(opens_with(kKey, *again, "video/VP8")) << "a handler made anew";

  codecs->Set(96, "video/VP9");
  auto vp9 = seal(sink);
  ASSERT_TRUE(vp9);
  EXPECT_FALSE(std::equal(vp9->begin(), vp9->begin() + 3, Filled(60).begin())) << "VP9 keeps nothing clear";
  EXPECT_TRUE(opens_with(kKey, *vp9, "video/VP9"));

  auto moved = rtc::make_ref_counted<CollectingSink>();
  sender->RegisterTransformedFrameSinkCallback(moved, 1111);
  EXPECT_TRUE(seal(moved)) << "the SSRC's new sink";
  EXPECT_TRUE(sink->NothingWithin(std::chrono::milliseconds(0)));
}

TEST(FrameCryptor, ServerMarkerFramesPassUndecrypted) {
  auto provider = ProviderWithKey(kKey);
  provider->StoreMagicBytes(Bytes{'L', 'K', 'R', 'O', 'O', 'M'});
  Cryptor receiver(provider, FrameMediaType::kVideo);
  Bytes frame = Filled(20);
  for (char c : std::string("LKROOM")) frame.push_back(static_cast<uint8_t>(c));
  auto back = receiver.Run(Video(frame, Dir::kReceiver, "video/VP8", true));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, Filled(20));
  EXPECT_TRUE(receiver.log->states().empty());
}

TEST(FrameCryptor, DropsWithTheirStates) {
  auto provider = ProviderWithKey(kKey);
  {  // IV length byte 0
    Cryptor receiver(provider, FrameMediaType::kVideo);
    Bytes frame = Filled(40);
    frame[38] = 0;
    EXPECT_FALSE(receiver.Run(Video(frame, Dir::kReceiver, "video/VP9")));
    ASSERT_TRUE(receiver.log->WaitFor(1));
    EXPECT_EQ(receiver.log->states(), std::vector{FrameCryptionState::kDecryptionFailed});
  }
  {  // unknown participant
    Cryptor sender(provider, FrameMediaType::kVideo, "nobody");
    EXPECT_FALSE(sender.Run(Video(Filled(40), Dir::kSender, "video/VP9")));
    ASSERT_TRUE(sender.log->WaitFor(1));
    EXPECT_EQ(sender.log->states(), std::vector{FrameCryptionState::kMissingKey});
  }
  {  // too short for their own layout
    Cryptor receiver(provider, FrameMediaType::kVideo);
    EXPECT_FALSE(receiver.Run(Video(Bytes{0x0C}, Dir::kReceiver, "video/VP9")));
    EXPECT_FALSE(receiver.Run(Video(Bytes{1, 2, 0x0C, 0}, Dir::kReceiver, "video/VP9")));
    Cryptor sender(provider, FrameMediaType::kVideo);
    EXPECT_FALSE(sender.Run(Video(Filled(5), Dir::kSender, "video/VP8", true)));
  }
}

TEST(FrameCryptor, DisabledPassesFramesUnchanged) {
  auto provider = ProviderWithKey(kKey);
  Cryptor receiver(provider, FrameMediaType::kVideo);
  receiver.transformer->SetEnabled(false);
  EXPECT_EQ(receiver.Run(Video(Filled(40), Dir::kReceiver, "video/VP8")), Filled(40));
  Cryptor sender(provider, FrameMediaType::kVideo);
  sender.transformer->SetEnabled(false);
  EXPECT_EQ(sender.Run(Video(Filled(40), Dir::kSender, "video/VP8")), Filled(40));
}

TEST(FrameCryptor, KeyRingSizeZeroStillDecrypts) {
  // A configured ring size of 0 means 16 slots; frames are checked against those.
  auto settings = DefaultSettings();
  settings.key_ring_size = 0;
  auto provider = ProviderWithKey(kKey, 2, settings);
  Cryptor sender(provider, FrameMediaType::kAudio);
  Cryptor receiver(provider, FrameMediaType::kAudio);
  sender.transformer->SetKeyIndex(2);
  auto out = sender.Run(std::make_unique<FakeAudioFrame>(Filled(30), Dir::kSender));
  ASSERT_TRUE(out);
  EXPECT_EQ(receiver.Run(std::make_unique<FakeAudioFrame>(*out, Dir::kReceiver)), Filled(30));
}

TEST(FrameCryptor, FailureToleranceSkipsFramesUntilANewKey) {
  auto settings = DefaultSettings();
  settings.failure_tolerance = 0;
  settings.ratchet_window = 2;
  auto good = ProviderWithKey(kKey, 0, settings);
  auto wrong = ProviderWithKey(Bytes(16, 0x33), 0, settings);
  Cryptor sender(good, FrameMediaType::kAudio);
  Cryptor receiver(wrong, FrameMediaType::kAudio);
  LogCapture logs;
  auto out = sender.Run(std::make_unique<FakeAudioFrame>(Filled(30), Dir::kSender));
  ASSERT_TRUE(out);
  EXPECT_FALSE(receiver.Run(std::make_unique<FakeAudioFrame>(*out, Dir::kReceiver)));
  ASSERT_TRUE(receiver.log->WaitFor(1));
  EXPECT_EQ(receiver.log->states(), std::vector{FrameCryptionState::kDecryptionFailed});
  const size_t attempts = logs.Count("ratcheting key attempt");
  EXPECT_EQ(attempts, 2u);
  EXPECT_FALSE(receiver.Run(std::make_unique<FakeAudioFrame>(*out, Dir::kReceiver)));
  EXPECT_EQ(logs.Count("ratcheting key attempt"), attempts);  // skipped untried
  wrong->StoreParticipantKey("alice", 0, kKey);
  EXPECT_EQ(receiver.Run(std::make_unique<FakeAudioFrame>(*out, Dir::kReceiver)), Filled(30));
}

TEST(FrameCryptor, NegativeToleranceNeverReportsFailure) {
  auto good = ProviderWithKey(kKey);
  auto settings = DefaultSettings();
  settings.ratchet_window = 0;
  auto wrong = ProviderWithKey(Bytes(16, 0x33), 0, settings);
  Cryptor sender(good, FrameMediaType::kAudio);
  Cryptor receiver(wrong, FrameMediaType::kAudio);
  auto out = sender.Run(std::make_unique<FakeAudioFrame>(Filled(30), Dir::kSender));
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(receiver.Run(std::make_unique<FakeAudioFrame>(*out, Dir::kReceiver)));
  EXPECT_TRUE(receiver.log->states().empty());
}

struct RatchetCase {
  int sender_steps;
  bool opens;
};

TEST(FrameCryptor, RatchetWindowOnFailure) {
  for (const RatchetCase c : {RatchetCase{3, true}, RatchetCase{10, true}, RatchetCase{11, false}}) {
    auto sender_keys = ProviderWithKey(kKey, 1);
    for (int i = 0; i < c.sender_steps; ++i) sender_keys->RatchetParticipant("alice", 1);
    auto receiver_keys = ProviderWithKey(kKey, 1);
    Cryptor sender(sender_keys, FrameMediaType::kVideo);
    sender.transformer->SetKeyIndex(1);
    Cryptor receiver(receiver_keys, FrameMediaType::kVideo);
    LogCapture logs;
    auto out = sender.Run(Video(Filled(64), Dir::kSender, "video/VP8", true));
    ASSERT_TRUE(out);
    auto back = receiver.Run(Video(*out, Dir::kReceiver, "video/VP8", true));
    EXPECT_EQ(logs.Count("ratcheting key attempt"), size_t(std::min(c.sender_steps, 10))) << c.sender_steps;
    const auto& ring_key = receiver_keys->HandlerFor("alice")->KeySetAt(1)->material;
    if (c.opens) {
      ASSERT_TRUE(back) << c.sender_steps;
      EXPECT_EQ(*back, Filled(64));
      ASSERT_TRUE(receiver.log->WaitFor(2));
      EXPECT_EQ(receiver.log->states(), (std::vector{FrameCryptionState::kKeyRatcheted, FrameCryptionState::kOk}));
      // The ratcheted key is kept, also after a step on the last allowed attempt, so the next
      // frame opens without ratcheting.
      EXPECT_EQ(ring_key, sender_keys->ExportParticipant("alice", 1));
      auto next = sender.Run(Video(Filled(64, 9), Dir::kSender, "video/VP8", true));
      EXPECT_EQ(receiver.Run(Video(*next, Dir::kReceiver, "video/VP8", true)), Filled(64, 9));
      EXPECT_EQ(logs.Count("ratcheting key attempt"), size_t(c.sender_steps));
    } else {
      EXPECT_FALSE(back);
      EXPECT_EQ(ring_key, webrtc::SecretBytes(kKey.begin(), kKey.end()));
    }
  }
}

// Remembers the thread each frame arrived on.
class ThreadSink : public CollectingSink {
 public:
  void OnTransformedFrame(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override {
    {
      std::lock_guard lock(mutex_);
      threads_.push_back(std::this_thread::get_id());
    }
    CollectingSink::OnTransformedFrame(std::move(frame));
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread::id> threads_;
};

// Frames are sealed and opened on the thread that hands them in; a frame that needs a ratchet
// search (key derivations) goes to the worker, and the frames behind it still arrive in order.
TEST(FrameCryptor, RatchetSearchesRunOnTheWorkerAndFramesKeepTheirOrder) {
  // Frames alternate between index 1, which the sender ratcheted, and index 2, which opens at
  // once: the frames at index 2 must not overtake the searches before them.
  const Bytes other_key(16, 0x33);
  auto sender_keys = ProviderWithKey(kKey, 1);
  for (int i = 0; i < 3; ++i) sender_keys->RatchetParticipant("alice", 1);
  sender_keys->StoreParticipantKey("alice", 2, other_key);
  auto receiver_keys = ProviderWithKey(kKey, 1);
  receiver_keys->StoreParticipantKey("alice", 2, other_key);
  auto make = [](std::shared_ptr<webrtc::KeyProvider> keys, rtc::scoped_refptr<ThreadSink> sink) {
    auto t = rtc::make_ref_counted<webrtc::FrameCryptorTransformer>(nullptr, "alice", FrameMediaType::kVideo, 0, keys);
    t->RegisterTransformedFrameSinkCallback(sink, 1111);
    t->SetEnabled(true);
    t->SetKeyIndex(1);
    return t;
  };
  auto sent = rtc::make_ref_counted<ThreadSink>();
  auto sender = make(sender_keys, sent);
  constexpr int kFrames = 6;
  for (int i = 0; i < kFrames; ++i) {
    sender->SetKeyIndex(1 + i % 2);
    sender->Transform(Video(Filled(64, i), Dir::kSender, "video/VP8", true, 1000 + i));
  }
  std::vector<Bytes> sealed;
  for (int i = 0; i < kFrames; ++i) {
    auto frame = sent->Next();
    ASSERT_TRUE(frame);
    sealed.push_back(DataOf(*frame));
  }
  for (auto id : sent->threads()) EXPECT_EQ(id, std::this_thread::get_id());

  auto opened = rtc::make_ref_counted<ThreadSink>();
  auto receiver = make(receiver_keys, opened);
  for (const auto& frame : sealed) receiver->Transform(Video(frame, Dir::kReceiver, "video/VP8", true));
  for (int i = 0; i < kFrames; ++i) {
    auto frame = opened->Next();
    ASSERT_TRUE(frame) << i;
    EXPECT_EQ(DataOf(*frame), Filled(64, i)) << i;
  }
  EXPECT_NE(opened->threads().front(), std::this_thread::get_id());
}

// Holds the thread that logs a line with `needle` until released, and says when one arrived.
class HoldingLogSink : public rtc::LogSink {
 public:
  explicit HoldingLogSink(std::string needle) : needle_(std::move(needle)) {
    rtc::LogMessage::AddLogToStream(this, rtc::LS_INFO);
  }
  ~HoldingLogSink() override {
    Release();
    rtc::LogMessage::RemoveLogToStream(this);
  }
  void OnLogMessage(const std::string& message) override {
    if (message.find(needle_) == std::string::npos) return;
    std::unique_lock lock(mutex_);
    held_ = true;
    released_cv_.wait(lock, [&] { return released_; });
  }
  bool held() {
    std::lock_guard lock(mutex_);
    return held_;
  }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    released_cv_.notify_all();
  }

 private:
  const std::string needle_;
  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool held_ = false;
  bool released_ = false;
};

// While the worker searches the ratchet for one frame, the library's thread hands in the next
// one and goes on at once: that frame queues behind the search without waiting for it.
TEST(FrameCryptor, AFrameBehindARatchetSearchDoesNotWaitForIt) {
  auto sender_keys = ProviderWithKey(kKey, 1);
  sender_keys->RatchetParticipant("alice", 1);
  Cryptor sender(sender_keys, FrameMediaType::kVideo);
  sender.transformer->SetKeyIndex(1);
  auto first = sender.Run(Video(Filled(64, 1), Dir::kSender, "video/VP8", true, 1000));
  auto second = sender.Run(Video(Filled(64, 2), Dir::kSender, "video/VP8", true, 4000));
  ASSERT_TRUE(first && second);

  Cryptor receiver(ProviderWithKey(kKey, 1), FrameMediaType::kVideo);
  HoldingLogSink search("ratcheting key attempt");
  receiver.transformer->Transform(Video(*first, Dir::kReceiver, "video/VP8", true));
  ASSERT_TRUE(zorv_test::eventually([&] { return search.held(); })) << "the first frame's search began";
  std::atomic<bool> handed_in{false};
  std::thread library([&] {
    receiver.transformer->Transform(Video(*second, Dir::kReceiver, "video/VP8", true));
    handed_in = true;
  });
  EXPECT_TRUE(zorv_test::eventually([&] { return handed_in.load(); }, std::chrono::seconds(10)))
      << "the library's thread waited for the search before it";
  search.Release();
  library.join();
  auto opened_first = receiver.sink->Next();
  auto opened_second = receiver.sink->Next();
  ASSERT_TRUE(opened_first && opened_second);
  EXPECT_EQ(DataOf(*opened_first), Filled(64, 1));
  EXPECT_EQ(DataOf(*opened_second), Filled(64, 2));
}

TEST(FrameCryptor, SharedKeyModeServesEveryParticipant) {
  auto settings = DefaultSettings();
  settings.shared_key_mode = true;
  auto provider = std::make_shared<webrtc::DefaultKeyProviderImpl>(settings);
  provider->StoreSharedKey(0, kKey);
  Cryptor sender(provider, FrameMediaType::kAudio, "bob");
  Cryptor receiver(provider, FrameMediaType::kAudio, "bob");
  auto out = sender.Run(std::make_unique<FakeAudioFrame>(Filled(30), Dir::kSender));
  ASSERT_TRUE(out);
  EXPECT_EQ(receiver.Run(std::make_unique<FakeAudioFrame>(*out, Dir::kReceiver)), Filled(30));
  EXPECT_NE(provider->HandlerFor("bob"), nullptr);  // a copy of the shared handler, filed for bob
}

TEST(FrameCryptor, StatesArriveOnTheSignalingThread) {
  auto signaling = rtc::Thread::Create();
  signaling->Start();
  auto provider = ProviderWithKey(kKey);
  Cryptor sender(provider, FrameMediaType::kAudio, "alice", signaling.get());
  ASSERT_TRUE(sender.Run(std::make_unique<FakeAudioFrame>(Filled(10), Dir::kSender)));
  ASSERT_TRUE(sender.log->WaitFor(1));
  std::thread::id signaling_id;
  signaling->BlockingCall([&] { signaling_id = std::this_thread::get_id(); });
  EXPECT_EQ(sender.log->threads().front(), signaling_id);
  signaling->Stop();
}

TEST(FrameCryptor, KeysNeverReachTheLog) {
  LogCapture logs;
  auto provider = ProviderWithKey(kKey);
  Cryptor sender(provider, FrameMediaType::kAudio);
  Cryptor receiver(ProviderWithKey(Bytes(16, 0x33)), FrameMediaType::kAudio);
  auto out = sender.Run(std::make_unique<FakeAudioFrame>(Filled(30), Dir::kSender));
  receiver.Run(std::make_unique<FakeAudioFrame>(*out, Dir::kReceiver));
  const std::string all = logs.All();
  EXPECT_NE(all.find("ratcheting key attempt"), std::string::npos);
  for (const std::string& secret : {ToHex(kKey), std::string("5A5A5A5A"), std::string("ZZZZ")}) {
    EXPECT_EQ(all.find(secret), std::string::npos);
  }
}

}  // namespace
