// The picture commands through the dispatch: forgetting a picture when no call ever ran answers at
// once and leaves the call engine unstarted.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "calls/call_commands.h"

namespace zorv_lib::calls {
namespace {

using namespace std::chrono_literals;
using zorv_desktop::Answer;
using zorv_desktop::Responder;

TEST(PictureCommands, StoppingAPictureWithoutACallStartsNoEngine) {
  zorv_rt::Runtime rt;
  std::atomic<int> starts{0};
  auto engine = std::make_shared<CallEngine>(CallEngine::Options{
      .runtime = rt.handle(),
      .send = [](std::string_view, std::string) {},
      .start =
          [&] {
            // Counts each run of the start callable, so the last check can tell that no start was
            // even tried.
            ++starts;
            zorv_call::session::SessionOptions o;
            o.audio.use_devices = false;
            return CallSession::start_engine(std::move(o));
          }});
  commands::Dispatcher dispatcher{[&](std::function<void()> task) { rt.spawn_blocking(std::move(task)).detach(); }};
  register_call_commands(dispatcher, engine);

  // A std::promise cannot be copied, so the callback holds it through a shared pointer, which also
  // keeps it alive for as long as the callback exists.
  auto answer = std::make_shared<std::promise<Answer>>();
  Responder responder("call_picture_stop", [answer](Answer a) { answer->set_value(std::move(a)); });
  ASSERT_TRUE(dispatcher.invoke(
      {.command = "call_picture_stop", .args = {{"room", "w1/call"}, {"identity", "bob"}, {"source", "camera"}}},
      responder));
  // Taking the future after invoke() loses nothing: an answer given before this line waits in the
  // promise's shared state.
  auto future = answer->get_future();
  // The wait is bounded, so a command that gives no answer fails here instead of hanging in get().
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  const auto got = future.get();
  EXPECT_TRUE(got.error.empty()) << got.error;
  EXPECT_TRUE(got.value.is_null());
  EXPECT_FALSE(engine->started());
  EXPECT_EQ(starts.load(), 0);
}

}  // namespace
}  // namespace zorv_lib::calls
