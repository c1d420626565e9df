#pragma once
// What the page offers to share: the screens, then the windows, that the library's capturers
// list now. A screen without a title is named by its number in the list; a window without one
// is left out (it still takes its number).
//
// Threads: list_share_sources blocks on the display (run it on the blocking pool); the rest is
// pure, any thread. Cancellation: nothing awaits; a listing under way always runs to its end.
// Errors: none; a capturer that cannot be made lists nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "livekit_ffi/desktop_capturer.h"

namespace zorv_lib::calls {

struct ShareSource {
  std::string kind;  // "screen" or "window"
  std::string id;    // the 64-bit id in decimal
  std::string title;
};

// Blocking (the capturers talk to the display): run it on the blocking pool.
std::vector<ShareSource> list_share_sources();

// The rule over one capturer's list, appended to `out`.
void add_share_sources(std::vector<ShareSource>& out, std::string_view kind,
                       const std::vector<livekit_ffi::DesktopSource>& listed);

// Nothing but white space (Unicode's White_Space) in UTF-8 text.
bool is_blank(std::string_view text);

// An optional "+" and one or more digits, at most 18446744073709551615; none otherwise.
std::optional<uint64_t> parse_source_id(std::string_view text);

}  // namespace zorv_lib::calls
