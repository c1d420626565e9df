#pragma once
// The keys of the session's per-track tables (remote videos, own cameras, screen watchers, still
// pictures) and of the audio engine's players: the room name, the participant identity and a
// last part (a source name or a track sid), joined with "/". Each part is written with "%" as
// "%25" and "/" as "%2F", so no part holds the separator: the prefix of a room or of a
// participant covers its own entries only (room "a" is no prefix of room "a/b", identity "p"
// none of "p/x"), whatever the names hold. Names without "/" and "%" keep their plain form.
//
//   videos[track_key(room, identity, "camera")] = track;
//   erase_prefix(videos, participant_prefix(room, identity));   // when it leaves
//
// Threads: pure functions; callable from any thread. Cancellation: nothing awaits. Errors: none.
#include <string>
#include <string_view>

namespace zorv_call::session {

std::string track_key(std::string_view room, std::string_view identity, std::string_view last);
// Every entry of one participant of a room.
std::string participant_prefix(std::string_view room, std::string_view identity);
// Every entry of a room.
std::string room_prefix(std::string_view room);
// The key as people read it in the log: its parts joined with "/" as they are, unescaped.
std::string readable_key(std::string_view key);

}  // namespace zorv_call::session
