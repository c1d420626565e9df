// The JSON objects of call events: every kind's keys in the page's order, texts intact.
#include "calls/event_json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zorv_lib::calls {
namespace {

namespace event = zorv_call::session::event;
using zorv_call::session::CallEvent;

TEST(CallEventJson, EveryKindHasItsKeysInOrder) {
  struct Case {
    CallEvent event;
    const char* json;
  } cases[] = {
      {event::ParticipantJoined{"r", "bob"}, R"({"event":"participant_joined","room":"r","identity":"bob"})"},
      {event::ParticipantLeft{"r", "bob"}, R"({"event":"participant_left","room":"r","identity":"bob"})"},
      {event::Track{"r", "bob", "screen_share_audio", "TR_1", true, false},
       R"({"event":"track","room":"r","identity":"bob","source":"screen_share_audio","sid":"TR_1","subscribed":true,"muted":false})"},
      {event::Muted{"r", "me", "microphone", "TR_2", true},
       R"({"event":"muted","room":"r","identity":"me","source":"microphone","sid":"TR_2","muted":true})"},
      {event::Speaking{"r", {"bob", "me"}}, R"({"event":"speaking","room":"r","identities":["bob","me"]})"},
      {event::Speaking{"r", {}}, R"({"event":"speaking","room":"r","identities":[]})"},
      {event::Undecryptable{"r", "bob", true}, R"({"event":"undecryptable","room":"r","identity":"bob","undecryptable":true})"},
      {event::Microphone{"r", true}, R"({"event":"microphone","room":"r","enabled":true})"},
      {event::ScreenShare{"r", false}, R"({"event":"screen_share","room":"r","enabled":false})"},
      {event::Camera{"r", true}, R"({"event":"camera","room":"r","enabled":true})"},
      {event::Data{"r", "bob", "", "hi"}, R"({"event":"data","room":"r","identity":"bob","topic":"","payload":"hi"})"},
      {event::Reconnecting{"r"}, R"({"event":"reconnecting","room":"r"})"},
      {event::Reconnected{"r"}, R"({"event":"reconnected","room":"r"})"},
      {event::Disconnected{"r", "ParticipantRemoved"}, R"({"event":"disconnected","room":"r","reason":"ParticipantRemoved"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(call_event_json(c.event), c.json);
}

TEST(CallEventJson, QuotesBackslashesControlsAndNonAsciiReadBackUnchanged) {
  const std::string odd = "say \"hi\"\\ \n\t\x01 gr\xC3\xBC\xC3\x9F \xF0\x9F\x8E\xA7";
  auto parsed = nlohmann::json::parse(call_event_json(event::Data{"page/1", odd, odd, odd}));
  EXPECT_EQ(parsed["room"], "page/1");
  EXPECT_EQ(parsed["identity"], odd);
  EXPECT_EQ(parsed["topic"], odd);
  EXPECT_EQ(parsed["payload"], odd);
}

TEST(CallEventJson, AnIdentityThatIsNotUtf8KeepsItsEvent) {
  auto parsed = nlohmann::json::parse(call_event_json(event::ParticipantJoined{"r", "b\xFFob"}));
  EXPECT_EQ(parsed["event"], "participant_joined");
  EXPECT_EQ(parsed["identity"], "b\xEF\xBF\xBDob");
}

}  // namespace
}  // namespace zorv_lib::calls
