// The final exit's steps and their order, on an application without windows (offscreen).
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "lib/desktop_state.h"
#include "lib/exit.h"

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
  } cases[] = {{true, {"leave", "rewrite"}}, {false, {"rewrite"}}};
  for (const auto& c : cases) {
    App app({.identifier = "zorv-exit-test", .single_instance = false});
    app.manage(std::make_shared<Desktop>());
    std::vector<std::string> steps;
    install_exit_handling(app, {.call_engine_started = [&] { return c.engine_started; },
                                .leave_all_calls = [&] { steps.push_back("leave"); },
                                .local_storage_rewrite = [&] { steps.push_back("rewrite"); }});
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

}  // namespace
}  // namespace zorv_lib
