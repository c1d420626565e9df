/*
 * Writes events as JSON text for the page. call_event_json sets the two shared keys, then visits
 * the variant, and overload resolution picks the add_keys for the kind it holds. An ordered_json
 * keeps insertion order, so the order of the assignments is the order of the text: a Microphone
 * event gives event, room, enabled.
 */
#include "calls/event_json.h"

#include <nlohmann/json.hpp>

namespace zorv_lib::calls {
namespace {

namespace event = zorv_call::session::event;
using Ordered = nlohmann::ordered_json;

// The keys after "event" and "room", in the order the page reads them.
void add_keys(Ordered& j, const event::ParticipantJoined& e) { j["identity"] = e.identity; }
void add_keys(Ordered& j, const event::ParticipantLeft& e) { j["identity"] = e.identity; }
// Moving a line in here changes the text the page receives.
void add_keys(Ordered& j, const event::Track& e) {
  j["identity"] = e.identity;
  j["source"] = e.source;
  j["sid"] = e.sid;
  j["subscribed"] = e.subscribed;
  j["muted"] = e.muted;
}
void add_keys(Ordered& j, const event::Muted& e) {
  j["identity"] = e.identity;
  j["source"] = e.source;
  j["sid"] = e.sid;
  j["muted"] = e.muted;
}
void add_keys(Ordered& j, const event::Speaking& e) { j["identities"] = e.identities; }
void add_keys(Ordered& j, const event::Undecryptable& e) {
  j["identity"] = e.identity;
  j["undecryptable"] = e.undecryptable;
}
void add_keys(Ordered& j, const event::Microphone& e) { j["enabled"] = e.enabled; }
void add_keys(Ordered& j, const event::ScreenShare& e) { j["enabled"] = e.enabled; }
void add_keys(Ordered& j, const event::Camera& e) { j["enabled"] = e.enabled; }
void add_keys(Ordered& j, const event::Data& e) {
  j["identity"] = e.identity;
  j["topic"] = e.topic;
  j["payload"] = e.payload;
}
// Reconnecting and Reconnected add nothing after the room, but the visit compiles only if each
// kind has an overload that accepts it.
void add_keys(Ordered&, const event::Reconnecting&) {}
void add_keys(Ordered&, const event::Reconnected&) {}
void add_keys(Ordered& j, const event::Disconnected& e) { j["reason"] = e.reason; }

}  // namespace

std::string call_event_json(const zorv_call::session::CallEvent& e) {
  Ordered j;
  j["event"] = zorv_call::session::kind_name(e);
  // The generic lambda reads `room` from whichever kind is held, so a kind without that member
  // does not compile.
  std::visit(
      [&j](const auto& kind) {
        j["room"] = kind.room;
        add_keys(j, kind);
      },
      e);
  // A text that is not UTF-8 (an identity from a peer) keeps its event: the bad bytes become U+FFFD.
  return j.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

std::string picture_closed_json(const std::string& key) {
  Ordered j;
  j["event"] = "picture_closed";
  j["key"] = key;
  // -1 writes no line breaks or indentation, and false keeps non-ASCII letters as UTF-8 instead of
  // escapes. Without `replace`, dump would throw on bytes that are not UTF-8.
  return j.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

}  // namespace zorv_lib::calls
