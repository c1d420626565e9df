// The JSON objects of call events: every kind's keys in the page's order, texts intact.
#include "calls/event_json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <variant>
#include <vector>

namespace zorv_lib::calls {
namespace {

namespace event = zorv_call::session::event;
using zorv_call::session::CallEvent;
using Ordered = nlohmann::ordered_json;

// Pins the text that `call_event_json` and `picture_closed_json` produce, once against literal
// strings and once against the contract file the pages are typed from. `every_kind` feeds both
// checks, so a new alternative of `CallEvent` needs a row there and an entry in the contract, or
// the contract test fails. The remaining tests parse the text back to show that awkward strings
// survive and that bytes which are not UTF-8 do not cost the event.
struct Case {
  CallEvent event;
  const char* json;
};

// One event of every kind (some twice), with its text.
std::vector<Case> every_kind() {
  // `Speaking` appears with and without identities to show that an empty list is still written as
  // `[]` and its key is not dropped.
  return {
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
}

TEST(CallEventJson, EveryKindHasItsKeysInOrder) {
  // A comparison of raw text, so key order and spacing count, not just equal content.
  for (const auto& c : every_kind()) EXPECT_EQ(call_event_json(c.event), c.json);
  // Checked apart because it is no alternative of `CallEvent`; it carries a key and no room.
  EXPECT_EQ(picture_closed_json("p/1/bob/camera"), R"({"event":"picture_closed","key":"p/1/bob/camera"})");
}

// What the pages are typed with (web/src/native/contract.json): every kind written here is one of
// its kinds, with exactly its keys, in its order, of its types; and every kind it has is written.
TEST(CallEventJson, EveryKindIsThePageContractsKind) {
  std::ifstream in(ZORV_PAGE_CONTRACT);
  // The ordered type keeps keys as they stand in the text; plain `nlohmann::json` would sort them
  // and hide a wrong order. A file that cannot be read makes the parse throw, which fails the
  // test.
  const auto contract = Ordered::parse(in);
  std::map<std::string, Ordered> kinds;
  for (const auto& kind : contract.at("callEvents")) kinds.emplace(kind.at("event").get<std::string>(), kind);

  std::set<std::string> written;
  const auto check = [&](const std::string& text) {
    const auto j = Ordered::parse(text);
    const std::string name = j.at("event");
    written.insert(name);
    auto it = kinds.find(name);
    // Inside the lambda a failed ASSERT returns from this one check only, so the remaining kinds
    // are still examined.
    ASSERT_NE(it, kinds.end()) << name << " is no kind of the contract";
    std::vector<std::string> keys = {"event"};
    // A contract entry has a room unless it says `"room": false`. For `muted` the expected keys
    // become event, room, then its fields in contract order.
    if (it->second.value("room", true)) keys.push_back("room");
    for (const auto& [key, type] : it->second.at("fields").items()) keys.push_back(key);
    std::vector<std::string> sent;
    for (const auto& [key, value] : j.items()) sent.push_back(key);
    EXPECT_EQ(sent, keys) << text;
    for (const auto& [key, type] : it->second.at("fields").items()) {
      // A missing key yields null, which fits none of the types, so it is reported as a failed
      // expectation and not thrown.
      const auto& value = j.value(key, Ordered());
      // Any type other than "text" and "bool" is taken as a list of strings; an empty list fits,
      // since `all_of` holds for an empty range.
      const bool fits = type == "text"   ? value.is_string()
                        : type == "bool" ? value.is_boolean()
                                         : value.is_array() && std::ranges::all_of(value, [](const auto& v) { return v.is_string(); });
      EXPECT_TRUE(fits) << name << "." << key << " is to be " << type.get<std::string>() << ": " << text;
    }
  };
  std::set<std::size_t> alternatives;
  for (const auto& c : every_kind()) {
    alternatives.insert(c.event.index());
    check(call_event_json(c.event));
  }
  // Counts distinct alternatives, not rows: the 14 rows give 13 indexes because `Speaking` is
  // there twice.
  EXPECT_EQ(alternatives.size(), std::variant_size_v<CallEvent>) << "a kind of event is missing from every_kind()";
  check(picture_closed_json("r/bob/camera"));
  std::set<std::string> contracted;
  for (const auto& [name, kind] : kinds) contracted.insert(name);
  // `check` already refuses kinds the contract lacks; the equality adds the other direction,
  // contract kinds that were never written.
  EXPECT_EQ(written, contracted);
}

TEST(CallEventJson, QuotesBackslashesControlsAndNonAsciiReadBackUnchanged) {
  // Mixes JSON's own escapes, a control character without a short escape, two-byte letters and a
  // four-byte emoji.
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
  // 0xFF cannot occur in UTF-8; it comes back as the replacement character U+FFFD, bytes EF BF BD,
  // with the letters around it kept.
  EXPECT_EQ(parsed["identity"], "b\xEF\xBF\xBDob");
}

}  // namespace
}  // namespace zorv_lib::calls
