// The road of one page call before the application sees it: gate, plugin routing, not found.
#include "zorv_desktop/app.h"

#include <gtest/gtest.h>

namespace zorv_desktop {
namespace {

// The responder keeps a pointer to this object, so the object must stay in place until the answer
// has come.
struct Outcome {
  std::optional<Answer> answer;
  Responder responder() {
    return Responder("test", [this](Answer a) { answer = std::move(a); });
  }
};

// Sets up one application with three kinds of receiver: a plugin with a handler, a plugin with
// none, and the application's own handler. A handler returns false for a command it does not know,
// and the caller then gets a "not found" error.
class DispatchRoad : public ::testing::Test {
 protected:
  DispatchRoad() : app_({.identifier = "test", .single_instance = false}) {
    app_.plugin({.name = "autostart", .commands = {"is_enabled"}, .handle = [](App&, const InvokeRequest& r, const Responder& responder) {
                   if (r.command != "is_enabled") return false;
                   responder.resolve(false);
                   return true;
                 }});
    app_.plugin({.name = "zorv-push"});
    app_.on_invoke([this](InvokeRequest r, Responder responder) {
      // Recorded before the command is checked, so an empty `seen_` proves that no call reached
      // the application at all.
      seen_ = r.command;
      if (r.command != "call_available") return false;
      responder.resolve(true);
      return true;
    });
  }
  // The outcome is local, so the answer has to arrive before dispatch returns. Without one the
  // test fails, and the blank answer avoids reading an empty optional.
  Answer call(std::string command) {
    Outcome outcome;
    app_.dispatch({.command = std::move(command), .window_label = "main", .origin = "http://127.0.0.1:1/"},
                  outcome.responder());
    EXPECT_TRUE(outcome.answer);
    return outcome.answer.value_or(Answer{});
  }
  App app_;
  std::string seen_;
};

TEST_F(DispatchRoad, GateRefusalStopsTheCallBeforeDispatch) {
  // Returned text refuses the call, and the page gets that text unchanged as its error.
  app_.set_access_gate([](std::string_view key, std::string_view label, std::string_view origin) -> std::optional<std::string> {
    EXPECT_EQ(label, "main");
    EXPECT_EQ(origin, "http://127.0.0.1:1/");
    return "Command " + std::string(key) + " not allowed by ACL";
  });
  auto a = call("call_available");
  EXPECT_EQ(a.kind, Answer::Kind::Error);
  EXPECT_EQ(a.error, "Command call_available not allowed by ACL");
  EXPECT_TRUE(seen_.empty());
}

TEST_F(DispatchRoad, ApplicationCommands) {
  EXPECT_EQ(call("call_available").value, true);
  // Command names are matched with their case.
  auto unknown = call("Call_Available");
  EXPECT_EQ(unknown.error, "Command Call_Available not found");
}

TEST_F(DispatchRoad, PluginCommands) {
  // The form is "plugin:name|command". With a known plugin the error names only the command; with
  // an unknown one it names the plugin.
  EXPECT_EQ(call("plugin:autostart|is_enabled").value, false);
  EXPECT_EQ(call("plugin:autostart|enable").error, "Command enable not found");
  EXPECT_EQ(call("plugin:zorv-push|register").error, "Command register not found");
  EXPECT_EQ(call("plugin:nothing|x").error, "plugin nothing not found");
}

TEST(Responder, AnswersOnceAndNeverLeavesAPageWaiting) {
  std::vector<Answer> answers;
  {
    // The first answer wins and the late rejection is dropped. The inner blocks end each
    // responder's life before the checks, because an unanswered one sends its error when it is
    // destroyed.
    Responder r("cmd", [&](Answer a) { answers.push_back(std::move(a)); });
    r.resolve(1);
    r.reject("late");
  }
  { Responder dropped("lost", [&](Answer a) { answers.push_back(std::move(a)); }); }
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].value, 1);
  EXPECT_EQ(answers[1].error, "command lost ended without an answer");
}

TEST(ManagedState, OneValuePerType) {
  App app({.identifier = "test", .single_instance = false});
  EXPECT_EQ(app.try_state<int>(), nullptr);
  EXPECT_TRUE(app.manage(std::make_shared<int>(1)));
  // A second value of the same type is refused, and the first stays in place.
  EXPECT_FALSE(app.manage(std::make_shared<int>(2)));
  EXPECT_EQ(*app.try_state<int>(), 1);
}

}  // namespace
}  // namespace zorv_desktop
