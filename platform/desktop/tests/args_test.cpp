/*
 * Pins down how read_arg takes one typed value out of a call's JSON arguments: which values each
 * type accepts, and the exact error texts for a missing key or a wrong value.
 */
#include "zorv_desktop/args.h"

#include <gtest/gtest.h>

namespace zorv_desktop {
namespace {

// The fixed name "cmd" reappears in the expected error texts.
InvokeRequest request(Json args) { return {.command = "cmd", .args = std::move(args)}; }

TEST(ReadArg, MissingRequiredKeyNamesCommandAndKey) {
  auto r = read_arg(request(Json::object()), "room", ArgType::Text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "command cmd missing required key room");
}

TEST(ReadArg, OptionalAbsentOrNullIsNull) {
  for (auto args : {Json::object(), Json{{"code", nullptr}}}) {
    auto r = read_arg(request(args), "code", ArgType::OptionalText);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->is_null());
  }
}

struct Case {
  Json value;
  ArgType type;
  bool ok;
};

TEST(ReadArg, ConversionTable) {
  // Numbers are tried at their limits: 4294967295 is the largest U32 and one more is refused, as
  // is 2147483648 for I32. A whole number passes as F32, but 1.5 does not pass as U32, and strings
  // are not converted to numbers or booleans.
  const Case cases[] = {
      {"text", ArgType::Text, true},          {5, ArgType::Text, false},
      {nullptr, ArgType::Text, false},        {true, ArgType::Bool, true},
      {"true", ArgType::Bool, false},         {0, ArgType::U32, true},
      {4294967295ull, ArgType::U32, true},    {4294967296ull, ArgType::U32, false},
      {-1, ArgType::U32, false},              {1.5, ArgType::U32, false},
      {-2147483648ll, ArgType::I32, true},    {2147483648ll, ArgType::I32, false},
      {1.25, ArgType::F32, true},             {3, ArgType::F32, true},
      {"1", ArgType::F32, false},             {Json::object(), ArgType::Object, true},
      {Json::array(), ArgType::Object, false}, {Json{"a", "b"}, ArgType::TextList, true},
      {Json{"a", 1}, ArgType::TextList, false}, {Json{1, "x"}, ArgType::Any, true},
      {nullptr, ArgType::OptionalTextList, true},
  };
  for (const auto& c : cases) {
    auto r = read_arg(request(Json{{"k", c.value}}), "k", c.type);
    EXPECT_EQ(r.has_value(), c.ok) << c.value.dump() << " as " << static_cast<int>(c.type);
    // A row that wrongly succeeds has no error to read, so its text is checked only after a real
    // failure.
    if (!c.ok && !r) {
      EXPECT_TRUE(r.error().starts_with("invalid args `k` for command `cmd`: ")) << r.error();
    }
  }
}

TEST(ReadArg, ArgumentsThatAreNotAnObjectMissEveryKey) {
  // An array has no keys, so this reads as a missing key rather than a wrong type.
  auto r = read_arg(request(Json::array()), "on", ArgType::Bool);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "command cmd missing required key on");
}

}  // namespace
}  // namespace zorv_desktop
