/*
 * Gives an event's kind name by using the variant's index as the place in a table.
 */
#include "session/call_event.h"

#include <array>

namespace zorv_call::session {

std::string_view kind_name(const CallEvent& e) {
  // Must follow CallEvent's order; a name left out would compile and leave the last one empty.
  static constexpr std::array<std::string_view, std::variant_size_v<CallEvent>> names{
      "participant_joined", "participant_left", "track",        "muted",        "speaking",
      "undecryptable",      "microphone",       "screen_share", "camera",       "data",
      "reconnecting",       "reconnected",      "disconnected"};
  return names[e.index()];
}

}  // namespace zorv_call::session
