// The session's small parts: source names, event kinds, text checks, decryption state, the queue
// of a remote track's sound.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <set>
#include <utility>

#include "session/call_event.h"
#include "session/call_session.h"
#include "session/decryption_state.h"
#include "session/guarded.h"
#include "session/track_keys.h"
#include "session/utf8.h"
#include "zorv_rt/runtime.h"

namespace zorv_call::session {
namespace {

using namespace std::chrono_literals;
using webrtc::FrameCryptionState;

TEST(SourceKeyName, NamesTheSoundOfAScreenAlwaysScreenShareAudio) {
  struct Case {
    TrackSource source;
    const char* video;
    const char* audio;
  } cases[] = {
      {TrackSource::Unknown, "unknown", "unknown"},
      {TrackSource::Camera, "camera", "camera"},
      {TrackSource::Microphone, "microphone", "microphone"},
      {TrackSource::ScreenShare, "screen_share", "screen_share_audio"},
      {TrackSource::ScreenShareAudio, "screen_share_audio", "screen_share_audio"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(source_key_name(true, c.source), c.video);
    EXPECT_EQ(source_key_name(false, c.source), c.audio);
  }
}

// A prefix of a room or participant covers its own keys only, whatever the names hold.
TEST(TrackKey, APrefixCoversOnlyItsOwnRoomAndParticipant) {
  struct Case {
    std::string prefix;
    std::string key;
    bool covered;
  } cases[] = {
      {room_prefix("a"), track_key("a", "x", "camera"), true},
      {room_prefix("a"), track_key("ab", "x", "camera"), false},
      {room_prefix("a"), track_key("a/b", "x", "camera"), false},
      {room_prefix("page/a"), track_key("page/a", "x", "camera"), true},
      {room_prefix("page/a"), track_key("page/a/b", "x", "camera"), false},
      {participant_prefix("a", "p"), track_key("a", "p", "TR_1"), true},
      {participant_prefix("a", "p"), track_key("a", "p/x", "TR_1"), false},
      {participant_prefix("a", "p"), track_key("a", "px", "TR_1"), false},
      {participant_prefix("a/p", "x"), track_key("a", "p/x", "TR_1"), false},
      {participant_prefix("a", "p%2Fx"), track_key("a", "p/x", "TR_1"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.key.starts_with(c.prefix), c.covered) << c.prefix << " " << c.key;
  EXPECT_NE(track_key("a", "p/x", "camera"), track_key("a", "p%2Fx", "camera"));
  EXPECT_EQ(track_key("a", "p", "camera"), "a/p/camera") << "plain names keep their plain form";
  EXPECT_EQ(readable_key(track_key("w1/call-1", "p%2Fx/y", "camera")), "w1/call-1/p%2Fx/y/camera")
      << "the log shows every part as it is";
}

// The pages read the call events by the kinds of the page contract (web/src/native/contract.json),
// every one of which their handler must take to pass the type check; every kind the session sends
// is one of them, each under a name of its own.
TEST(CallEvent, KindNamesAreThePageContractsKinds) {
  std::ifstream file(ZORV_PAGE_CONTRACT);
  ASSERT_TRUE(file) << ZORV_PAGE_CONTRACT;
  const auto contract = nlohmann::json::parse(file);
  std::set<std::string> handled;
  for (const auto& kind : contract.at("callEvents")) handled.insert(kind.at("event").get<std::string>());

  std::set<std::string> sent;
  [&]<size_t... I>(std::index_sequence<I...>) {
    (sent.insert(std::string(kind_name(CallEvent(std::in_place_index<I>)))), ...);
  }(std::make_index_sequence<std::variant_size_v<CallEvent>>());
  EXPECT_EQ(sent.size(), std::variant_size_v<CallEvent>) << "two kinds share a name";
  EXPECT_EQ(sent.size(), 13u);
  for (const auto& name : sent) EXPECT_TRUE(handled.contains(name)) << name << " is no kind of the contract";
  // The contract's only other kind comes from the picture windows, not from the session.
  handled.erase("picture_closed");
  EXPECT_EQ(handled, sent);
}

// The session's locks nest in one order only: builds that check end the program at a nesting
// against it, so every test that runs a nesting proves its order.
TEST(LockOrder, ANestingAgainstTheOrderEndsTheProgram) {
  if (!lock_order_checked()) GTEST_SKIP() << "only debug builds check the order";
  Guarded<int> rooms{LockRank::rooms};
  Guarded<int> microphone{LockRank::microphone};
  Guarded<int> one, another;  // each locked alone
  {
    auto taken = rooms.lock();
    microphone.with([](int& v) { ++v; });
    one.with([](int& v) { ++v; });
  }
  microphone.with([&](int&) {});
  rooms.with([](int&) {});  // taken again once the later one is let go
  EXPECT_DEATH(
      {
        auto taken = microphone.lock();
        rooms.with([](int&) {});
      },
      "nest out of order: the rooms taken while the microphone is held");
  EXPECT_DEATH(
      {
        auto taken = rooms.lock();
        rooms.with([](int&) {});
      },
      "out of order");
  EXPECT_DEATH(
      {
        auto taken = one.lock();
        another.with([](int&) {});
      },
      "a lock of its own");
}

TEST(Utf8, RefusesMalformedText) {
  EXPECT_TRUE(valid_utf8("plain"));
  EXPECT_TRUE(valid_utf8("gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x8E\xA7"));
  EXPECT_FALSE(valid_utf8("\xC3"));
  EXPECT_FALSE(valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(valid_utf8("\xFF"));
}

struct DecryptionStateTest : ::testing::Test {
  DecryptionState state{1s, 10s};
  zorv_rt::Instant t0{std::chrono::hours(1)};
};

TEST_F(DecryptionStateTest, TellsTheFirstFailureAndTheRecoveryOnce) {
  auto first = state.on_state("p", FrameCryptionState::kMissingKey, t0);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->undecryptable);
  EXPECT_FALSE(state.on_state("p", FrameCryptionState::kDecryptionFailed, t0 + 10ms));
  auto back = state.on_state("p", FrameCryptionState::kOk, t0 + 2s);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->undecryptable);
  EXPECT_TRUE(back->key_frames);
  EXPECT_FALSE(state.on_state("p", FrameCryptionState::kOk, t0 + 3s));
  EXPECT_FALSE(state.on_state("q", FrameCryptionState::kOk, t0));
  EXPECT_FALSE(state.on_state("q", FrameCryptionState::kNew, t0));
}

TEST_F(DecryptionStateTest, AsksForKeyFramesAfterASecondOrSoonAfterAVideoCame) {
  ASSERT_TRUE(state.on_state("p", FrameCryptionState::kMissingKey, t0));
  EXPECT_FALSE(state.on_state("p", FrameCryptionState::kKeyRatcheted, t0 + 999ms)->key_frames);
  ASSERT_TRUE(state.on_state("p", FrameCryptionState::kMissingKey, t0));
  EXPECT_TRUE(state.on_state("p", FrameCryptionState::kOk, t0 + 1s)->key_frames);
  state.video_subscribed("p", t0);
  ASSERT_TRUE(state.on_state("p", FrameCryptionState::kMissingKey, t0 + 5s));
  EXPECT_TRUE(state.on_state("p", FrameCryptionState::kOk, t0 + 5200ms)->key_frames);
}

TEST_F(DecryptionStateTest, ALeaverComesBackWithoutItsOldState) {
  ASSERT_TRUE(state.on_state("p", FrameCryptionState::kMissingKey, t0));
  state.participant_left("p");
  EXPECT_FALSE(state.on_state("p", FrameCryptionState::kOk, t0 + 2s));
}

}  // namespace
}  // namespace zorv_call::session
