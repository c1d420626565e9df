#pragma once
// What the web application learns about a call without asking: one record per happening, sent
// over an unbounded channel that the calls bridge's forwarder reads in order.
//
// Threads: plain values; made on any thread, moved through the session's event channel.
// Cancellation: nothing awaits. Errors: none.
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zorv_call::session {

// Fields in the order the forwarder writes them.
namespace event {
struct ParticipantJoined { std::string room, identity; };
struct ParticipantLeft { std::string room, identity; };
struct Track { std::string room, identity, source, sid; bool subscribed = false; bool muted = false; };
struct Muted { std::string room, identity, source, sid; bool muted = false; };
struct Speaking { std::string room; std::vector<std::string> identities; };
struct Undecryptable { std::string room, identity; bool undecryptable = false; };
struct Microphone { std::string room; bool enabled = false; };
struct ScreenShare { std::string room; bool enabled = false; };
struct Camera { std::string room; bool enabled = false; };
struct Data { std::string room, identity, topic, payload; };
struct Reconnecting { std::string room; };
struct Reconnected { std::string room; };
struct Disconnected { std::string room, reason; };
}  // namespace event

// The tag is the variant's index.
using CallEvent = std::variant<event::ParticipantJoined, event::ParticipantLeft, event::Track, event::Muted,
                               event::Speaking, event::Undecryptable, event::Microphone, event::ScreenShare,
                               event::Camera, event::Data, event::Reconnecting, event::Reconnected,
                               event::Disconnected>;

// The kind name the web application sees ("participant_joined" ... "disconnected").
std::string_view kind_name(const CallEvent& e);

}  // namespace zorv_call::session
