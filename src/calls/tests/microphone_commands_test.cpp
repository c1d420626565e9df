// The microphone and sound commands through the dispatch, on a real engine with stand-in sound
// devices: their arguments, what they store and what they answer.
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>

#include "calls/call_commands.h"
#include "calls/microphone_commands.h"

namespace zorv_lib::calls {
namespace {

using namespace std::chrono_literals;
using commands::Dispatcher;
using commands::Json;
using zorv_desktop::Answer;
using zorv_desktop::Responder;

// Exercises the microphone, volume and device commands through the dispatcher and then looks into
// the engine's own state to see what was stored. `call` folds each answer into a small JSON
// object, and `ok` and `error` build the same shape, so one comparison covers both the kind of
// answer and its content. The engine starts on demand, which lets a test show that bad arguments
// never reach it. Emitted events are collected under a mutex, here mainly to prove that none were
// sent.
class SoundCommands : public ::testing::Test {
 protected:
  SoundCommands() {
    engine_ = std::make_shared<CallEngine>(CallEngine::Options{
        .runtime = rt_.handle(),
        .send = [this](std::string_view, std::string json) {
          std::lock_guard lock(mutex_);
          // Only the JSON is kept; the event's channel name is dropped, as no test here compares
          // it.
          emitted_.push_back(std::move(json));
        },
        .start = [] {
          zorv_call::session::SessionOptions o;
          o.audio.use_devices = false;
          return CallSession::start_engine(std::move(o));
        }});
    register_call_commands(dispatcher_, engine_);
  }

  // The answer as {"ok": value} or {"error": text}.
  Json call(std::string name, Json args) {
    // Held by the callback too, so an answer that comes after the wait below has given up still
    // finds a live promise.
    auto answer = std::make_shared<std::promise<Answer>>();
    Responder responder(name, [answer](Answer a) { answer->set_value(std::move(a)); });
    EXPECT_TRUE(dispatcher_.invoke({.command = std::move(name), .args = std::move(args)}, responder));
    auto future = answer->get_future();
    // Returns early because `get` would block without limit; the caller's comparison then fails
    // with a readable text.
    if (future.wait_for(10s) != std::future_status::ready) return {{"error", "no answer"}};
    auto a = future.get();
    if (a.kind == Answer::Kind::Error) return {{"error", a.error}};
    return {{"ok", a.value}};
  }
  static Json error(const std::string& text) { return {{"error", text}}; }
  static Json ok(Json value = nullptr) { return {{"ok", std::move(value)}}; }
  // Holds just the keys these tests treat as required. Each call returns a fresh object, so a test
  // can add or erase keys without affecting another.
  static Json microphone_args() {
    return {{"room", "w1/none"}, {"enabled", true}, {"noiseSuppression", true}, {"autoGainControl", true}};
  }
  std::vector<std::string> emitted() {
    std::lock_guard lock(mutex_);
    return emitted_;
  }

  std::mutex mutex_;
  std::vector<std::string> emitted_;
  std::shared_ptr<CallEngine> engine_;
  Dispatcher dispatcher_{[this](std::function<void()> task) { rt_.spawn_blocking(std::move(task)).detach(); }};
  // Declared last and therefore destroyed first, while the list and mutex that the `send` hook
  // writes to still exist.
  zorv_rt::Runtime rt_;
};

TEST_F(SoundCommands, TheBitrateMustBeAWholeNumberNotBelowZeroAndNothingStartsOtherwise) {
  struct Case {
    Json bitrate;
    std::string error;
  } cases[] = {
      {1.5, "invalid args `bitrate` for command `call_set_microphone`: invalid type: a floating point number, expected u64"},
      {-1, "invalid args `bitrate` for command `call_set_microphone`: invalid value: integer `-1`, expected u64"},
      {"32000", "invalid args `bitrate` for command `call_set_microphone`: invalid type: a string, expected u64"},
  };
  // The string "32000" is refused although it spells a number: the value's JSON type decides, and
  // text is not converted.
  for (const auto& c : cases) {
    auto args = microphone_args();
    args["bitrate"] = c.bitrate;
    EXPECT_EQ(call("call_set_microphone", args), error(c.error)) << c.bitrate;
  }
  auto args = microphone_args();
  args.erase("noiseSuppression");
  EXPECT_EQ(call("call_set_microphone", args),
            error("invalid args `noiseSuppression` for command `call_set_microphone`: "
                                               "command call_set_microphone missing required key noiseSuppression"));
  // Four refused commands later there is still no engine, so the arguments are read before it is
  // asked for.
  EXPECT_FALSE(engine_->started());
}

TEST_F(SoundCommands, TheMicrophoneOfARoomNeverJoinedIsNotConnectedAndTellsNothing) {
  auto args = microphone_args();
  // Null is accepted for both optional keys, so the answer below is about the room and not the
  // arguments.
  args["bitrate"] = nullptr;
  args["device"] = nullptr;
  EXPECT_EQ(call("call_set_microphone", args), error("not connected"));
  args.erase("enabled");
  // For the same unjoined room, switching succeeds where setting is refused, and it does not need
  // `enabled`.
  EXPECT_EQ(call("call_switch_microphone", args), ok());
  // An event that should not come cannot be waited for, so a stray one gets 100 ms to show up.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(emitted().empty());
}

TEST_F(SoundCommands, InputVolumeIsClampedAndTheLevelIsZeroBeforeAnyMicrophone) {
  EXPECT_EQ(call("call_microphone_level", Json::object()), ok(0.0));
  struct Case {
    Json given;
    float stored;
  } cases[] = {{5, 2.0f}, {-1, 0.0f}, {1, 1.0f}, {0.25, 0.25f}};
  // The range is 0 to 2: 5 is stored as 2 and -1 as 0, while 1 and 0.25 pass unchanged. The
  // command answers ok even when it clamps.
  for (const auto& c : cases) {
    EXPECT_EQ(call("call_set_input_volume", {{"volume", c.given}}), ok());
    EXPECT_EQ(engine_->get()->own_microphone().levels()->gain.load(), c.stored) << c.given;
  }
}

TEST_F(SoundCommands, TheLevelIsTheShortestTextOfItsFloat) {
  EXPECT_EQ(Json(*level_answer(0.0f)).dump(), "0.0");
  // Widening 0.1f straight to double would print 0.10000000149011612; the answer must keep the
  // float's own shortest digits.
  EXPECT_EQ(Json(*level_answer(0.1f)).dump(), "0.1");
  EXPECT_EQ(Json(*level_answer(1.0f)).dump(), "1.0");
  EXPECT_EQ(Json(*level_answer(0.35355338f)).dump(), "0.35355338");
  // JSON has no number for NaN or infinity, so the result is empty for both.
  EXPECT_FALSE(level_answer(std::numeric_limits<float>::quiet_NaN()));
  EXPECT_FALSE(level_answer(std::numeric_limits<float>::infinity()));
}

TEST_F(SoundCommands, VolumesAreClampedAndStoredPerKind) {
  // Without `share`, or with it null as for carol below, the microphone's volume is meant; true
  // selects the screen's sound.
  EXPECT_EQ(call("call_set_volume", {{"identity", "bob"}, {"volume", 10}}), ok());
  EXPECT_EQ(call("call_set_volume", {{"identity", "bob"}, {"volume", -2}, {"share", true}}), ok());
  EXPECT_EQ(call("call_set_volume", {{"identity", "carol"}, {"volume", 0.5}, {"share", nullptr}}), ok());
  auto& shared = *engine_->get()->audio()->shared();
  // The maps are shared state guarded by this mutex; it is taken only after the last command has
  // answered.
  std::lock_guard lock(shared.mu);
  // The range here is 0 to 4, so 10 becomes 4 and -2 becomes 0. Bob's two values stand side by
  // side, which shows that the second command did not overwrite the first.
  EXPECT_EQ(shared.state.microphone_volumes.at("bob"), 4.0f);
  EXPECT_EQ(shared.state.screen_sound_volumes.at("bob"), 0.0f);
  EXPECT_EQ(shared.state.microphone_volumes.at("carol"), 0.5f);
  EXPECT_FALSE(shared.state.screen_sound_volumes.contains("carol"));
}

TEST_F(SoundCommands, SpeakersChosenOutsideACallAreRememberedAndTheNullDevicesListed) {
  // A name that matches no device is still answered with ok, and so is leaving the device out.
  EXPECT_EQ(call("call_set_speakers", {{"device", "no such speakers"}}), ok());
  EXPECT_EQ(call("call_set_speakers", Json::object()), ok());
  // With `use_devices` off the engine lists one input and one output, both named "null", whatever
  // hardware the machine has.
  EXPECT_EQ(call("call_audio_devices", Json::object()).dump(), R"({"ok":{"inputs":["null"],"outputs":["null"]}})");
}

}  // namespace
}  // namespace zorv_lib::calls
