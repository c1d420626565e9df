// The call commands through the dispatch, on a real engine with stand-in sound devices: the
// argument contract, the engine started once and only by commands whose arguments read, the
// forwarder, keys, and leaving with no room joined.
#include "calls/call_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "calls/join_leave.h"

namespace zorv_lib::calls {
namespace {

using namespace std::chrono_literals;
using commands::Dispatcher;
using zorv_desktop::Answer;
using zorv_desktop::Responder;
namespace event = zorv_call::session::event;

// Drives the registered call commands by name through a real dispatcher and checks both what they
// answer and what they leave alone. Each request goes in as JSON, and `call` turns the
// asynchronous responder into a plain return value by waiting on a promise. The engine is built
// lazily through the `start` hook, which counts its runs, so a test can tell a command that was
// refused early from one that reached the engine. Events emitted on the session come back through
// the `send` hook as "name json" strings, kept under a mutex because they arrive from another
// thread than the one comparing them.
class CallCommands : public ::testing::Test {
 protected:
  CallCommands() {
    engine_ = std::make_shared<CallEngine>(CallEngine::Options{
        .runtime = rt_.handle(),
        .send =
            [this](std::string_view name, std::string json) {
              std::lock_guard lock(mutex_);
              emitted_.push_back(std::string(name) + " " + json);
            },
        .start =
            [this] {
              ++starts_;
              zorv_call::session::SessionOptions o;
              // Keeps the tests off the machine's sound hardware; everything else in the engine
              // starts as usual.
              o.audio.use_devices = false;
              return CallSession::start_engine(std::move(o));
            }});
    register_call_commands(dispatcher_, engine_);
  }

  // The answer of one command; the commands that run as tasks are started off this thread.
  Answer call(std::string name, commands::Json args) {
    // Shared between this frame and the responder's callback, so the promise lives until both have
    // let go of it, whichever thread answers.
    auto answer = std::make_shared<std::promise<Answer>>();
    // Built before the next line moves `name` into the request; swapping the two would hand the
    // responder a moved-from string.
    Responder responder(name, [answer](Answer a) { answer->set_value(std::move(a)); });
    EXPECT_TRUE(dispatcher_.invoke({.command = std::move(name), .args = std::move(args)}, responder));
    // Taking the future after the invoke loses nothing: an answer already set stays in the
    // promise's shared state.
    auto future = answer->get_future();
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
    return future.get();
  }

  std::vector<std::string> emitted() {
    std::lock_guard lock(mutex_);
    return emitted_;
  }

  std::mutex mutex_;
  std::vector<std::string> emitted_;
  // Atomic because the hook may run on a pool thread while the test thread reads the count.
  std::atomic<int> starts_{0};
  std::shared_ptr<CallEngine> engine_;
  // The lambda touches `rt_` only when a task is handed over, so it may be constructed before
  // `rt_` is. The task is detached; its completion shows only through the responder.
  Dispatcher dispatcher_{[this](std::function<void()> task) { rt_.spawn_blocking(std::move(task)).detach(); }};
  // Goes first, ending the forwarder before what it writes to.
  zorv_rt::Runtime rt_;
};

// Threads of this process with that name.
int threads_named(const std::string& name) {
  int count = 0;
  // Linux lists each thread of the process as a directory here, with its name in `comm`. The
  // kernel keeps at most 15 characters of a name, so a longer one would never match; "zorv-audio"
  // has 10.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    // A thread that ends between the listing and the read makes `getline` fail and is simply not
    // counted.
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

TEST_F(CallCommands, ArgumentErrorsNameKeyCommandAndReasonAndStartNothing) {
  struct Case {
    const char* command;
    commands::Json args;
    const char* error;
  } cases[] = {
      {"call_connect", {{"room", "r"}, {"url", "ws://x"}, {"encrypted", false}},
       "invalid args `token` for command `call_connect`: command call_connect missing required key token"},
      {"call_connect", {{"room", "r"}, {"url", "ws://x"}, {"token", "t"}, {"encrypted", "yes"}},
       "invalid args `encrypted` for command `call_connect`: invalid type: a string, expected a boolean"},
      {"call_connect", {{"room", nullptr}, {"url", "ws://x"}, {"token", "t"}, {"encrypted", true}},
       "invalid args `room` for command `call_connect`: invalid type: null, expected a string"},
      {"call_forget", commands::Json::object(),
       "invalid args `owner` for command `call_forget`: command call_forget missing required key owner"},
      {"call_disconnect", {{"room", 3}},
       "invalid args `room` for command `call_disconnect`: invalid type: an integer, expected a string"},
      {"call_publish_data", {{"room", "r"}, {"payload", "p"}},
       "invalid args `topic` for command `call_publish_data`: command call_publish_data missing required key topic"},
      {"call_set_key", {{"identity", "a"}, {"index", 2147483648ll}, {"key", ""}},
       "invalid args `index` for command `call_set_key`: invalid value: integer `2147483648`, expected i32"},
      {"call_set_key", {{"identity", "a"}, {"index", -2147483649ll}, {"key", ""}},
       "invalid args `index` for command `call_set_key`: invalid value: integer `-2147483649`, expected i32"},
      {"call_set_key", {{"identity", "a"}, {"index", 1.5}, {"key", ""}},
       "invalid args `index` for command `call_set_key`: invalid type: a floating point number, expected i32"},
  };
  // The integer cases sit one step outside each end of int32_t: 2147483648 is its maximum plus
  // one, -2147483649 its minimum minus one.
  for (const auto& c : cases) {
    auto answer = call(c.command, c.args);
    EXPECT_EQ(answer.kind, Answer::Kind::Error) << c.command;
    EXPECT_EQ(answer.error, c.error);
  }
  EXPECT_EQ(starts_, 0);
  EXPECT_FALSE(engine_->started());
  // Asks the operating system as well as the hook's counter. The count covers the whole process,
  // so it also relies on no earlier engine's audio thread still running.
  EXPECT_EQ(threads_named("zorv-audio"), 0);
}

TEST_F(CallCommands, ABytesPayloadIsAnArgumentError) {
  auto answer = std::make_shared<std::promise<Answer>>();
  Responder responder("call_forget", [answer](Answer a) { answer->set_value(std::move(a)); });
  // Invoked directly because `call` can only fill `.args`, while this request carries its bytes in
  // `.body`.
  dispatcher_.invoke({.command = "call_forget", .body = {1, 2, 3}}, responder);
  EXPECT_EQ(answer->get_future().get().error,
            "invalid args `owner` for command `call_forget`: command call_forget expected a value for key owner but "
            "the IPC call used a bytes payload");
}

TEST_F(CallCommands, ConcurrentFirstCommandsStartOneEngineAndOneForwarder) {
  std::vector<std::future<Answer>> answers;
  for (int i = 0; i < 8; ++i)
    answers.push_back(std::async(std::launch::async, [this, i] {
      // Odd turns leave, even turns forget, four of each. `std::launch::async` gives every turn
      // its own thread, so the first commands really compete to start the engine.
      return i % 2 ? call("call_disconnect", {{"room", nullptr}}) : call("call_forget", {{"owner", "gone"}});
    }));
  for (auto& a : answers) {
    auto answer = a.get();
    EXPECT_EQ(answer.kind, Answer::Kind::Value);
    EXPECT_TRUE(answer.value.is_null());
  }
  EXPECT_EQ(starts_, 1);
  EXPECT_EQ(threads_named("zorv-audio"), 1);
  ASSERT_TRUE(engine_->started());
  auto session = engine_->get();
  session->emit(event::ParticipantJoined{"r", "bob"});
  session->emit(event::Reconnecting{"r"});
  // Delivery is asynchronous, so this polls for at most 500 times 10 ms, about five seconds, and
  // stops as soon as two events are in.
  for (int i = 0; i < 500 && emitted().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  // Comparing the whole list checks the order too, and an event delivered twice by then would
  // show.
  EXPECT_EQ(emitted(), (std::vector<std::string>{
                           R"(zorv://call {"event":"participant_joined","room":"r","identity":"bob"})",
                           R"(zorv://call {"event":"reconnecting","room":"r"})"}));
}

TEST_F(CallCommands, MalformedKeysAreRefusedWithoutStartingTheEngine) {
  // Covers odd lengths ("abc", "0"), a bad digit in either place ("0g", "g0"), and signs, blanks
  // and a "0x" prefix that a lenient number parser might accept. The last two are accented letters
  // of two bytes each: their byte length is even, so only a check of the digits can refuse them.
  for (const char* key : {"abc", "0", "zz", "0g", "g0", "+1", "-1", " 1", "1 ", "0x", "\xC3\xA9\xC3\xA9", "\xC3\xA9"}) {
    auto answer = call("call_set_key", {{"identity", "alice"}, {"index", 0}, {"key", key}});
    EXPECT_EQ(answer.kind, Answer::Kind::Error) << key;
    EXPECT_EQ(answer.error, "not a key") << key;
  }
  // Shows that the key text is decoded before the engine is asked for.
  EXPECT_EQ(starts_, 0);
}

TEST_F(CallCommands, KeysAreDecodedInEitherCaseAndFiledForTheIdentity) {
  struct Case {
    const char* identity;
    int32_t index;
    const char* key;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"alice", 0, "0aFf", {0x0a, 0xff}},
      {"bob", -1, "", {}},
      {"carol", 2147483647, "00ffAA10", {0x00, 0xff, 0xaa, 0x10}},
  };
  // "0aFf" is read in pairs, 0a then Ff, giving the bytes 0x0a and 0xff. The indexes include a
  // negative one and the largest int32_t, and both must be filed unchanged.
  for (const auto& c : cases) {
    auto answer = call("call_set_key", {{"identity", c.identity}, {"index", c.index}, {"key", c.key}});
    ASSERT_EQ(answer.kind, Answer::Kind::Value) << answer.error;
    EXPECT_TRUE(answer.value.is_null());
    auto session = engine_->get();
    // The result pairs the index (`first`) with the decoded bytes (`second`).
    auto filed = session->keys().latest(c.identity);
    ASSERT_TRUE(filed) << c.key;
    EXPECT_EQ(filed->second, c.bytes) << c.key;
    EXPECT_EQ(filed->first, c.index);
  }
  // Three commands, one start: the later ones reuse the running engine.
  EXPECT_EQ(starts_, 1);
}

TEST_F(CallCommands, DataForARoomNotJoinedIsNotConnected) {
  // All the arguments read, so the refusal comes from the room and not from the argument check.
  auto answer = call("call_publish_data", {{"room", "page/r"}, {"topic", ""}, {"payload", "hi"}});
  EXPECT_EQ(answer.error, "not connected");
}

TEST_F(CallCommands, LeavingWithNoCallAnswersAtOnce) {
  EXPECT_TRUE(call("call_disconnect", commands::Json::object()).value.is_null());
  EXPECT_TRUE(call("call_disconnect", {{"room", "page/never"}}).value.is_null());
  auto started = std::chrono::steady_clock::now();
  // Runs on the test thread itself, so with nothing joined it must return promptly instead of
  // waiting for a leave.
  leave_all_calls_blocking(*engine_);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

}  // namespace
}  // namespace zorv_lib::calls
