// The dispatch table: every name, unknown names, argument keys and types, main vs task.
#include "lib/commands.h"

#include <gtest/gtest.h>

#include <set>

namespace zorv_lib::commands {
namespace {

using zorv_desktop::Answer;

// Maps each type to a value the dispatcher has to accept. The optional types share the default
// branch and get null, so a present but null optional counts as valid too. I32 gets -1 so that the
// sign is exercised.
Json valid_value(ArgType type) {
  switch (type) {
    case ArgType::Text: return "x";
    case ArgType::Bool: return true;
    case ArgType::U32:
    case ArgType::U64: return 1;
    case ArgType::I32: return -1;
    case ArgType::F32: return 0.5;
    case ArgType::Object: return Json::object();
    case ArgType::TextList: return Json::array({"a"});
    case ArgType::Any: return 1;
    default: return nullptr;  // the optional ones
  }
}

// Must be kept in step with valid_value: a type listed in neither switch counts as required here
// but gets null there.
bool required(ArgType type) {
  switch (type) {
    case ArgType::OptionalText:
    case ArgType::OptionalBool:
    case ArgType::OptionalU32:
    case ArgType::OptionalU64:
    case ArgType::OptionalTextList:
    case ArgType::OptionalAny: return false;
    default: return true;
  }
}

Json valid_args(const CommandSpec& spec) {
  Json args = Json::object();
  for (const auto& arg : spec.args) args[std::string(arg.key)] = valid_value(arg.type);
  // Set after the loop, which would otherwise overwrite it with the generic "x".
  if (spec.name == "call_set_key") args["key"] = "00";
  return args;
}

class Dispatch : public ::testing::Test {
 protected:
  // Runs the task at once on the calling thread, so a spawned body has already run when invoke
  // returns, and the count shows which path was taken.
  Dispatcher dispatcher_{[this](std::function<void()> task) {
    ++spawned_;
    task();
  }};
  int spawned_ = 0;

  struct Result {
    bool taken;
    std::optional<Answer> answer;
  };
  // The answer slot is shared with the callback, so it stays valid even if the responder outlives
  // this call. Only an answer given before invoke returns is reported. The name goes to the
  // responder before it is moved into the request.
  Result call(std::string name, Json args) {
    auto answer = std::make_shared<std::optional<Answer>>();
    Responder responder(name, [answer](Answer a) { *answer = std::move(a); });
    bool taken = dispatcher_.invoke({.command = std::move(name), .args = std::move(args)}, responder);
    return {taken, *answer};
  }
};

TEST_F(Dispatch, TableHoldsTheFiftyThreeCommandsOnce) {
  std::set<std::string_view> names;
  for (const auto& spec : command_table()) {
    names.insert(spec.name);
    // The distance from the start of the table is the row's index, so ids must follow row order:
    // the first row has id 0, the last 52. The loop has to iterate by reference, since a copy's
    // address would say nothing.
    EXPECT_EQ(static_cast<std::size_t>(spec.id), &spec - command_table().data()) << spec.name;
  }
  EXPECT_EQ(command_table().size(), 53u);
  // The set drops duplicates, so one repeated name would leave 52 here while the table still has
  // 53 rows.
  EXPECT_EQ(names.size(), 53u);
}

TEST_F(Dispatch, EveryCommandIsTakenAndAnsweredWithValidArguments) {
  for (const auto& spec : command_table()) {
    // The counter keeps growing through the loop, so each command is judged by the difference.
    int spawned_before = spawned_;
    auto result = call(std::string(spec.name), valid_args(spec));
    EXPECT_TRUE(result.taken) << spec.name;
    ASSERT_TRUE(result.answer) << spec.name << " left unanswered";
    EXPECT_EQ(spawned_ - spawned_before, spec.runs == Runs::Spawned ? 1 : 0) << spec.name;
    // An error is accepted only if it is the not_available text. A complaint about arguments
    // therefore fails the test, which also checks valid_args.
    if (result.answer->kind == Answer::Kind::Error) {
      EXPECT_EQ(result.answer->error, not_available(spec.name)) << spec.name;
    }
  }
}

TEST_F(Dispatch, UnknownNamesAreNotTaken) {
  // Near misses in case, length and trailing space show that names are matched exactly. An unknown
  // name must also leave the responder unanswered.
  for (const char* name : {"Call_Available", "CALL_AVAILABLE", "call_availabl", "call_", "shortcuts", "", "notify ",
                           "plugin:process|exit"}) {
    auto result = call(name, Json::object());
    EXPECT_FALSE(result.taken) << name;
    EXPECT_FALSE(result.answer) << name;
  }
}

TEST_F(Dispatch, MissingRequiredKeysAreNamedInReadingOrder) {
  for (const auto& spec : command_table()) {
    auto args = valid_args(spec);
    for (const auto& arg : spec.args) {
      if (!required(arg.type)) continue;
      // Starts from the full set each time, so exactly one key is missing and the message can name
      // no other.
      auto without = args;
      without.erase(std::string(arg.key));
      auto result = call(std::string(spec.name), without);
      ASSERT_TRUE(result.answer);
      EXPECT_EQ(result.answer->error,
                "command " + std::string(spec.name) + " missing required key " + std::string(arg.key));
    }
  }
  // With nothing supplied, the first key read is the one reported.
  auto result = call("call_connect", Json::object());
  EXPECT_EQ(result.answer->error, "command call_connect missing required key room");
}

TEST_F(Dispatch, MistypedValuesNameKeyAndCommand) {
  for (const auto& spec : command_table()) {
    for (const auto& arg : spec.args) {
      if (arg.type == ArgType::Any || arg.type == ArgType::OptionalAny) continue;
      auto args = valid_args(spec);
      // Text types get a number and the rest get the text "7", so a numeric string must not be
      // converted to a number. The Any types are skipped because no value is mistyped for them.
      args[std::string(arg.key)] = arg.type == ArgType::Text || arg.type == ArgType::OptionalText ? Json(7) : Json("7");
      auto result = call(std::string(spec.name), args);
      ASSERT_TRUE(result.answer);
      // Only the start is compared; the reason after the colon is left open.
      EXPECT_TRUE(result.answer->error.starts_with("invalid args `" + std::string(arg.key) + "` for command `" +
                                                   std::string(spec.name) + "`: "))
          << result.answer->error;
    }
  }
}

TEST_F(Dispatch, AnswerTrueWithAnyArguments) {
  for (const char* name : {"call_available", "call_can_share_sound"}) {
    auto result = call(name, Json{{"extra", 1}, {"more", "x"}});
    ASSERT_TRUE(result.answer);
    EXPECT_EQ(result.answer->value, true);
  }
}

TEST_F(Dispatch, BodiesReplaceTheirStandIns) {
  // Affects this test alone, as gtest builds a new fixture, and with it a new dispatcher, for each
  // test.
  dispatcher_.set_body(Command::set_badge, [](Call& c) { c.responder.resolve(c.args["count"]); });
  EXPECT_EQ(call("set_badge", Json{{"count", 7}}).answer->value, 7);
}

TEST_F(Dispatch, ABodyMayReadItsArgumentsItself) {
  // The third argument replaces the usual reading of arguments: what it returns arrives as c.args,
  // so the body echoes the reader's object and not the empty one sent.
  dispatcher_.set_body(
      Command::set_badge, [](Call& c) { c.responder.resolve(c.args); },
      [](const CommandSpec& spec, const InvokeRequest&) -> std::expected<Json, std::string> {
        return Json{{"read by", spec.name}};
      });
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(call("set_badge", Json::object()).answer->value, (Json{{"read by", "set_badge"}}));
}

}  // namespace
}  // namespace zorv_lib::commands
