// The final exit's steps and their order, on an application without windows (offscreen).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "lib/desktop_state.h"
#include "lib/exit.h"
#include "lib/exit_deadline.h"

namespace zorv_lib {
namespace {

using zorv_desktop::App;

int run_until_exit(App& app, std::optional<int> code) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  app.on_setup([code](App& a) -> std::expected<void, std::string> {
    a.request_exit(code);
    return {};
  });
  int argc = 1;
  char name[] = "exit-test";
  char* argv[] = {name, nullptr};
  return app.run(argc, argv);
}

TEST(ExitHandling, CallsAreLeftBeforeTheRewrite) {
  struct Case {
    bool engine_started;
    std::vector<std::string> expected;
  } cases[] = {{true, {"begins 3", "leave", "rewrite"}}, {false, {"begins 3", "rewrite"}}};
  for (const auto& c : cases) {
    App app({.identifier = "zorv-exit-test", .single_instance = false});
    app.manage(std::make_shared<Desktop>());
    std::vector<std::string> steps;
    install_exit_handling(app, {.call_engine_started = [&] { return c.engine_started; },
                                .leave_all_calls = [&] { steps.push_back("leave"); },
                                .local_storage_rewrite = [&] { steps.push_back("rewrite"); },
                                .exit_begins = [&](int code) { steps.push_back("begins " + std::to_string(code)); }});
    EXPECT_EQ(run_until_exit(app, 3), 3);
    EXPECT_EQ(steps, c.expected);
  }
}

// During a call, a quit with a code holds for the page only when there is a page to tell.
TEST(ExitHandling, WithoutAMainWindowACallDoesNotHoldTheExit) {
  App app({.identifier = "zorv-exit-test", .single_instance = false});
  auto desktop = std::make_shared<Desktop>();
  desktop->in_call.set(KeepAwakeStop{std::make_shared<int>(0)});
  app.manage(desktop);
  install_exit_handling(app, {});
  EXPECT_EQ(run_until_exit(app, 0), 0);
}

// An end that hangs (here: a main thread that never returns) is ended at the limit, with the
// status of the road that began it.
TEST(ExitHandlingDeathTest, AnEndThatHangsIsEndedAtTheLimit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        begin_bounded_exit(7, "a test", std::chrono::milliseconds(100));
        begin_bounded_exit(9, "a later road");
        for (;;) ::pause();
      },
      ::testing::ExitedWithCode(7), "did not end within its limit");
}

}  // namespace
}  // namespace zorv_lib
