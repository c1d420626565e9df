// The conventions of the boundary: abort texts, boxes released once, contexts handed back once,
// and the statistics key renames.
#include <gtest/gtest.h>

#include <api/make_ref_counted.h>

#include "livekit_ffi/sdp_observers.h"
#include "webrtc_bridge/data_channel.h"
#include "webrtc_bridge/ffi_guard.h"
#include "webrtc_bridge/peer_connection.h"
#include "webrtc_bridge/peer_connection_factory.h"

namespace {

namespace dc = webrtc_bridge::data_channel::ffi;
namespace pc = webrtc_bridge::peer_connection::ffi;
namespace pcf = webrtc_bridge::peer_connection_factory::ffi;

// One callback throws a standard exception and the other a plain int, so a guard that caught only
// std::exception would miss the second.
struct Throwing : dc::DataChannelObserver, pcf::PeerConnectionObserver {
  void on_message(std::span<const uint8_t>, bool) override { throw std::runtime_error("engine fault"); }
  void on_renegotiation_needed() override { throw 42; }
};

// EXPECT_DEATH runs its statement in a child process, so the first abort leaves this process alive
// for the second check. The expected text is a regular expression, hence the escaped full stops.
TEST(FfiConventionsDeathTest, AFailingCallbackEndsTheProcessNamingItsLabel) {
  auto observer = std::make_shared<Throwing>();
  dc::DataChannelObserverWrapper box(observer);
  EXPECT_DEATH(box.on_message({}, true),
               "panic in ffi function webrtc_bridge::data_channel::ffi::DataChannelObserverWrapper::on_message, "
               "aborting\\.");
  pcf::PeerConnectionObserverWrapper pc_box(observer);
  EXPECT_DEATH(pc_box.on_renegotiation_needed(),
               "panic in ffi function "
               "webrtc_bridge::peer_connection_factory::ffi::PeerConnectionObserverWrapper::on_renegotiation_needed, "
               "aborting\\.");
}

TEST(FfiConventionsDeathTest, AFailingCompletionEndsTheProcess) {
  // The completion takes its context by value and then throws, so the guard is tested while the
  // callback owns the box.
  pc::OnComplete fn = [](pc::PeerContextBox, livekit_ffi::RtcError) { throw std::logic_error("x"); };
  EXPECT_DEATH(pc::set_remote_description::on_complete(fn, pc::PeerContext::make(1), {}),
               "panic in ffi function webrtc_bridge::peer_connection::ffi::set_remote_description::on_complete, "
               "aborting\\.");
}

// The type name in the message is the string the caller passes, not one derived from the pointer:
// a shared_ptr<int> is reported here as DataPacketCryptor.
TEST(FfiConventionsDeathTest, DerefOfAnEmptySharedOwner) {
  std::shared_ptr<int> empty;
  EXPECT_DEATH(webrtc_bridge::deref(empty, "DataPacketCryptor"), "called deref on a null SharedPtr<DataPacketCryptor>");
  auto full = std::make_shared<int>(3);
  EXPECT_EQ(webrtc_bridge::deref(full, "int"), 3);
}

TEST(FfiConventions, ABoxReleasesItsObserverExactlyOnce) {
  auto observer = std::make_shared<dc::DataChannelObserver>();
  {
    auto box = std::make_unique<dc::DataChannelObserverWrapper>(observer);
    // The test holds one share and the box the other. Back at 1 after the scope, the count shows
    // that the box gave up its share and no more.
    EXPECT_EQ(observer.use_count(), 2);
  }
  EXPECT_EQ(observer.use_count(), 1);
  std::unique_ptr<dc::DataChannelObserverWrapper> empty;
  empty.reset();  // an empty slot: nothing happens
}

// Counts how often a value is really dropped. Moving nulls the source's pointer, so emptied
// objects add nothing: however many moves a context goes through, its one live value raises the
// count once.
struct Counted {
  explicit Counted(int* drops) : drops(drops) {}
  Counted(Counted&& o) noexcept : drops(std::exchange(o.drops, nullptr)) {}
  ~Counted() {
    if (drops) ++*drops;
  }
  int* drops;
};

TEST(FfiConventions, AContextIsHandedBackOnceOrDroppedWithItsObserver) {
  int drops = 0;
  int completions = 0;
  // The callbacks below capture nothing, so they reach the local counter through this static
  // pointer, which is set again on each run.
  static int* seen;
  seen = &completions;
  {
    // The library completes: the engine gets the context back, once.
    auto observer = rtc::make_ref_counted<livekit_ffi::NativeSetRemoteSdpObserver>(
        pc::PeerContext::make(Counted(&drops)), [](pc::PeerContextBox ctx, livekit_ffi::RtcError error) {
          // Taking the value moves it out of the context into this local, so it is dropped when
          // the callback returns and brings drops to 1.
          auto value = ctx->take<Counted>();
          EXPECT_EQ(error.error_type, 3u);  // invalid parameter
          ++*seen;
        });
    observer->OnSetRemoteDescriptionComplete(webrtc::RTCError(webrtc::RTCErrorType::INVALID_PARAMETER, "m"));
  }
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(drops, 1);
  {
    // The library drops the observer without calling it: the context is dropped, nothing is called.
    auto observer = rtc::make_ref_counted<livekit_ffi::NativeCreateSdpObserver>(
        livekit_ffi::NativeCreateSdpObserver::Kind::Offer, pc::PeerContext::make(Counted(&drops)),
        [](pc::PeerContextBox, pc::SessionDescriptionOwner) { ++*seen; },
        [](pc::PeerContextBox, livekit_ffi::RtcError) { ++*seen; });
  }
  EXPECT_EQ(completions, 1);
  // The second context adds one drop, from 1 to 2, while completions stays at 1: destroying an
  // unused observer frees its context without a callback.
  EXPECT_EQ(drops, 2);
}

// Both callbacks write to one list, so comparing the whole list shows that onError ran once and
// success did not run.
TEST(FfiConventions, ACreateFailureCallsOnlyOnError) {
  static std::vector<std::string> calls;
  auto observer = rtc::make_ref_counted<livekit_ffi::NativeCreateSdpObserver>(
      livekit_ffi::NativeCreateSdpObserver::Kind::Answer, pc::PeerContext::make(std::string("ctx")),
      [](pc::PeerContextBox, pc::SessionDescriptionOwner) { calls.push_back("success"); },
      [](pc::PeerContextBox ctx, livekit_ffi::RtcError error) {
        // The entry joins the context and the message, which shows that the caller's own string
        // came back with the error.
        calls.push_back("error:" + ctx->take<std::string>() + ":" + error.message);
      });
  observer->OnFailure(webrtc::RTCError(webrtc::RTCErrorType::INVALID_STATE, "no remote offer"));
  EXPECT_EQ(calls, std::vector<std::string>{"error:ctx:no remote offer"});
}

// The rename works on the text and needs the quoted key directly before a colon. That is why a
// space before the colon leaves the key alone, and why the same word used as a value survives.
// Repeated keys are all renamed, as the array in the first row shows.
TEST(StatsJson, KeyRenames) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"([{"totalFreezesDuration":1.5,"x":2},{"totalFreezesDuration":0}])",
       R"([{"totalFreezeDuration":1.5,"x":2},{"totalFreezeDuration":0}])"},
      {R"({"totalPausesDuration":3,"totalFreezesDuration":4})", R"({"totalPauseDuration":3,"totalFreezeDuration":4})"},
      // Not followed directly by a colon, or part of a value: unchanged.
      {R"({"note":"totalFreezesDuration","totalFreezesDuration" :1})",
       R"({"note":"totalFreezesDuration","totalFreezesDuration" :1})"},
      {R"({"a":1})", R"({"a":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(livekit_ffi::rename_stats_keys(c.in), c.out);
}

}  // namespace
