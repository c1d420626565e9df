// A sender's encoder backend switch against a sender that does what the library's does, in its
// order: it deletes the selector it held, then stops the old send stream, whose encoder kept the
// old selector's raw pointer and calls it until it stops. The replaced selector must live until
// the switch has returned; one let go of at any other time is destroyed at once.
#include <gtest/gtest.h>

#include <rtc_base/thread.h>

#include <functional>
#include <memory>
#include <vector>

#include "bridge_fakes.h"
#include "livekit_ffi/rtp_objects.h"
#include "video_coding/fixed_video_encoder_selector.h"

namespace {

using livekit_ffi::FixedVideoEncoderSelector;
using Selector = webrtc::VideoEncoderFactory::EncoderSelectorInterface;

int live() { return FixedVideoEncoderSelector::live(); }

// What one switch saw of the selector it replaced, read at the point where the library's old
// encoder would still call it.
struct Replaced {
  bool kept = false;          // not destroyed when the library let go of it
  std::string asked_backend;  // what it answered the old encoder's bitrate report with
};

class LibraryOrderSender : public protection_test::FakeSender {
 public:
  // The proxy marshals the call to the signaling thread; the old encoder runs on a queue of its
  // own, stopped synchronously from inside the call.
  LibraryOrderSender(rtc::Thread* signaling, rtc::Thread* encoder)
      : FakeSender("video"), signaling_(signaling), encoder_(encoder) {}

  void SetEncoderSelector(std::unique_ptr<Selector> selector) override {
    signaling_->BlockingCall([&] {
      Selector* old = held_.get();
      const int before = live();
      held_ = std::move(selector);
      // A kept selector leaves the count alone; reading a destroyed one would be undefined.
      Replaced seen;
      seen.kept = live() == before;
      if (during_switch) std::exchange(during_switch, nullptr)();
      if (!old) return;
      if (seen.kept) {
        encoder_->BlockingCall([&] {
          old->OnCurrentEncoder(webrtc::SdpVideoFormat("H264", {{"profile-level-id", "42e01f"}}));
          auto asked = old->OnAvailableBitrate(webrtc::DataRate::KilobitsPerSec(300));
          if (asked) seen.asked_backend = asked->parameters.at(livekit_ffi::kVideoEncoderBackendParameter);
        });
      }
      replaced.push_back(seen);
    });
  }

  // The library's sender ending or otherwise dropping its selector outside any switch.
  void DropSelector() {
    signaling_->BlockingCall([&] { held_.reset(); });
  }

  ~LibraryOrderSender() override {
    signaling_->BlockingCall([&] { held_.reset(); });
  }

  std::vector<Replaced> replaced;
  std::function<void()> during_switch;  // run once inside the next switch, after the swap

 private:
  rtc::Thread* signaling_;
  rtc::Thread* encoder_;
  std::unique_ptr<Selector> held_;
};

class EncoderSelectorSwap : public ::testing::Test {
 protected:
  EncoderSelectorSwap() : signaling_(rtc::Thread::Create()), encoder_(rtc::Thread::Create()) {
    signaling_->Start();
    encoder_->Start();
  }
  ~EncoderSelectorSwap() override {
    encoder_->Stop();
    signaling_->Stop();
  }

  rtc::scoped_refptr<LibraryOrderSender> make_sender() {
    return rtc::make_ref_counted<LibraryOrderSender>(signaling_.get(), encoder_.get());
  }
  static std::shared_ptr<livekit_ffi::RtpSender> wrap(rtc::scoped_refptr<LibraryOrderSender> sender) {
    return std::make_shared<livekit_ffi::RtpSender>(nullptr, std::move(sender), nullptr);
  }

  const int baseline_ = live();
  std::unique_ptr<rtc::Thread> signaling_;
  std::unique_ptr<rtc::Thread> encoder_;
};

TEST_F(EncoderSelectorSwap, TheReplacedSelectorLivesUntilTheSwitchHasReturned) {
  struct Case {
    uint32_t from, to;
  };
  for (const Case c : {Case{1, 0}, Case{1, 2}, Case{6, 6}, Case{0, 3}}) {
    SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
    auto sender = make_sender();
    auto wrapper = wrap(sender);
    wrapper->set_video_encoder_backend(c.from);
    wrapper->set_video_encoder_backend(c.to);

    ASSERT_EQ(sender->replaced.size(), c.from != 0 ? 1u : 0u);
    if (c.from != 0) {
      EXPECT_TRUE(sender->replaced[0].kept);
      EXPECT_EQ(sender->replaced[0].asked_backend, livekit_ffi::video_encoder_backend_name(c.from));
    }
    // Returned: the replaced one is gone, the one installed stays with the library's sender.
    EXPECT_EQ(live() - baseline_, c.to != 0 ? 1 : 0);

    // The library's sender ending lets go of its selector outside any switch: destroyed at once.
    wrapper.reset();
    sender = nullptr;
    EXPECT_EQ(live(), baseline_);
  }
}

TEST_F(EncoderSelectorSwap, OnlyTheSwitchingSenderKeepsWhatItLetsGoOf) {
  auto a = make_sender(), b = make_sender();
  auto wa = wrap(a), wb = wrap(b);
  wa->set_video_encoder_backend(1);
  wb->set_video_encoder_backend(1);
  ASSERT_EQ(live() - baseline_, 2);

  // While a switches, b's selector let go of outside b's own switch is destroyed at once.
  int after_drop = -1;
  a->during_switch = [&] {
    b->DropSelector();
    after_drop = live() - baseline_;
  };
  wa->set_video_encoder_backend(2);
  EXPECT_EQ(after_drop, 2);  // a's old (kept) and a's new; b's is gone
  ASSERT_EQ(a->replaced.size(), 1u);
  EXPECT_TRUE(a->replaced[0].kept);
  EXPECT_EQ(live() - baseline_, 1);
}

TEST_F(EncoderSelectorSwap, OverlappingSwitchesOnOneSenderKeepUntilTheLastReturns) {
  // Two wrappers around the one library sender, the second switching inside the first's call.
  auto sender = make_sender();
  auto w1 = wrap(sender), w2 = wrap(sender);
  w1->set_video_encoder_backend(1);
  int inside_after_inner = -1;
  sender->during_switch = [&] {
    w2->set_video_encoder_backend(3);
    inside_after_inner = live() - baseline_;
  };
  w1->set_video_encoder_backend(2);
  // Backend 1's and 2's selectors are both kept while the outer switch has not returned.
  EXPECT_EQ(inside_after_inner, 3);
  ASSERT_EQ(sender->replaced.size(), 2u);
  EXPECT_TRUE(sender->replaced[0].kept);  // the inner switch's: backend 2's selector
  EXPECT_EQ(sender->replaced[0].asked_backend, livekit_ffi::video_encoder_backend_name(2));
  EXPECT_TRUE(sender->replaced[1].kept);  // the outer switch's: backend 1's selector
  EXPECT_EQ(sender->replaced[1].asked_backend, livekit_ffi::video_encoder_backend_name(1));
  EXPECT_EQ(live() - baseline_, 1);
}

}  // namespace
