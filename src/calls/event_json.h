// The JSON object of a call event as the page reads it: compact, "event" first, "room" second,
// then the kind's own keys in their fixed order (the pages and their tests rely on the order,
// so the text is built key by key rather than by a sorting writer). The kinds and their keys are
// the page contract's (web/src/native/contract.json), which the pages are typed with.
//
// Threads: any; pure. Cancellation: nothing awaits. Errors: none; bytes that are not UTF-8 are
// written as U+FFFD.
#pragma once

#include <string>
#include <string_view>

#include "session/call_event.h"

namespace zorv_lib::calls {

// The name every call event goes to the pages under.
inline constexpr std::string_view kCallEventName = "zorv://call";

std::string call_event_json(const zorv_call::session::CallEvent& event);

// The picture windows' own event: the window of the place `key` ("<room>/<identity>/<source>")
// closed. It names the place only, no room.
std::string picture_closed_json(const std::string& key);

}  // namespace zorv_lib::calls
