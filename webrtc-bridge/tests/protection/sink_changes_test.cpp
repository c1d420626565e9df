// Sinks registered, replaced and unregistered while frames flow on other threads.
#include <array>
#include <atomic>
#include <deque>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cryptor_harness.h"
#include "zorv_test/eventually.h"

namespace {

using namespace protection_test;
using webrtc::FrameMediaType;

// A sink whose storage the test owns: when its last reference goes it is only marked released,
// so a frame that reaches it afterwards, or while that happens, is seen rather than undefined.
class OwnedSink : public webrtc::TransformedFrameCallback {
 public:
  void AddRef() const override { references_.fetch_add(1, std::memory_order_relaxed); }
  rtc::RefCountReleaseStatus Release() const override {
    if (references_.fetch_sub(1, std::memory_order_acq_rel) != 1) return rtc::RefCountReleaseStatus::kOtherRefsRemained;
    released_.store(true, std::memory_order_release);
    return rtc::RefCountReleaseStatus::kDroppedLastRef;
  }
  void OnTransformedFrame(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override {
    if (released_.load(std::memory_order_acquire)) ++late;
    // The transformer must keep the sink while it works on the frame, however long.
    std::this_thread::yield();
    if (released_.load(std::memory_order_acquire)) ++late;
    if (frame->GetData().size() != kSealedSize) ++wrong;
    ++frames;
  }
  bool released() const { return released_.load(std::memory_order_acquire); }

  static constexpr size_t kPlainSize = 60;
  // The frame, its tag, the IV and the trailer.
  static constexpr size_t kSealedSize = kPlainSize + 16 + 12 + 2;
  std::atomic<int> frames{0};
  std::atomic<int> late{0};
  std::atomic<int> wrong{0};

 private:
  mutable std::atomic<int> references_{0};
  mutable std::atomic<bool> released_{false};
};

TEST(FrameCryptorSinks, ASinkGoneMidCallStaysUntilItsFramesAreHandedOn) {
  struct Case {
    const char* name;
    FrameMediaType media;
  };
  // Audio has the transformer's one sink, video a sink per SSRC.
  for (const Case& c : {Case{"audio", FrameMediaType::kAudio}, Case{"video", FrameMediaType::kVideo}}) {
    SCOPED_TRACE(c.name);
    auto codecs = std::make_shared<livekit_ffi::PayloadCodecTable>();
    codecs->Set(96, "video/VP9");
    auto transformer = rtc::make_ref_counted<webrtc::FrameCryptorTransformer>(
        nullptr, "alice", c.media, 0, ProviderWithKey(Bytes(16, 0x5A)), codecs);
    transformer->SetEnabled(true);
    const uint32_t ssrc = 1111;
    auto attach = [&](OwnedSink* sink) {
      if (c.media == FrameMediaType::kAudio) transformer->RegisterTransformedFrameCallback(rtc::scoped_refptr(sink));
      else transformer->RegisterTransformedFrameSinkCallback(rtc::scoped_refptr(sink), ssrc);
    };
    auto detach = [&] {
      if (c.media == FrameMediaType::kAudio) transformer->UnregisterTransformedFrameCallback();
      else transformer->UnregisterTransformedFrameSinkCallback(ssrc);
    };

    // Sinks follow each other, now and then with none registered, while two threads send.
    std::deque<OwnedSink> sinks;  // outlives every frame: a released sink is only marked
    std::atomic<bool> sending{true};
    std::array<std::atomic<int>, 2> sent{};
    constexpr int kSinks = 400;
    int reached = 0;
    std::thread changer([&] {
      for (int i = 0; i < kSinks; ++i) {
        OwnedSink& sink = sinks.emplace_back();
        attach(&sink);
        // Each sink replaced or unregistered only once frames reach it, so that the change meets
        // frames on their way.
        reached += zorv_test::eventually([&] { return sink.frames.load() > 0; }, std::chrono::seconds(10),
                                         std::chrono::milliseconds(1));
        if (i % 3 == 0) detach();
      }
      detach();
      sending.store(false);
    });
    std::array<std::thread, 2> senders;
    for (size_t t = 0; t < senders.size(); ++t) {
      senders[t] = std::thread([&, t] {
        uint32_t timestamp = 0;
        while (sending.load()) {
          timestamp += 960;
          const Bytes data(OwnedSink::kPlainSize, static_cast<uint8_t>(t + 1));
          if (c.media == FrameMediaType::kAudio) {
            transformer->Transform(std::make_unique<FakeAudioFrame>(data, Dir::kSender, ssrc, timestamp));
          } else {
            transformer->Transform(std::make_unique<FakeVideoFrame>(data, Dir::kSender, "", false, ssrc, timestamp));
          }
          ++sent[t];
        }
      });
    }
    changer.join();
    for (auto& sender : senders) sender.join();

    // Sealed on the sending threads: every frame was handed on or dropped by now. The last sink
    // a frame found is kept with what that frame looked up until the transformer goes.
    transformer = nullptr;
    int frames = 0, late = 0, wrong = 0, released = 0;
    for (const auto& sink : sinks) {
      frames += sink.frames;
      late += sink.late;
      wrong += sink.wrong;
      released += sink.released();
    }
    EXPECT_EQ(late, 0) << "frames reached a sink after its last reference went";
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(reached, kSinks) << "sinks that frames reached";
    EXPECT_LE(frames, sent[0] + sent[1]);
    EXPECT_EQ(released, kSinks) << "the transformer let go of every sink once unregistered";
  }
}

}  // namespace
