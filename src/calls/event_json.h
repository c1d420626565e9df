// The JSON object of a call event as the page reads it: compact, "event" first, "room" second,
// then the kind's own keys in their fixed order (the pages and their tests rely on the order,
// so the text is built key by key rather than by a sorting writer).
#pragma once

#include <string>

#include "session/call_event.h"

namespace zorv_lib::calls {

std::string call_event_json(const zorv_call::session::CallEvent& event);

}  // namespace zorv_lib::calls
