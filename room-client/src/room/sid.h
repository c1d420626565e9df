#pragma once
// Identifier texts from the server are checked before use: a text without its kind's prefix
// is not an identifier and is never trusted as one.
#include <string_view>

namespace livekit::room {

inline bool is_participant_sid(std::string_view s) { return s.size() >= 3 && s.starts_with("PA_"); }
inline bool is_track_sid(std::string_view s) { return s.size() >= 3 && s.starts_with("TR_"); }
inline bool is_room_sid(std::string_view s) { return s.size() >= 3 && s.starts_with("RM_"); }

}  // namespace livekit::room
