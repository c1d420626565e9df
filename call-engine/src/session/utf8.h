#pragma once
// Threads: pure; any thread. Cancellation: nothing awaits. Errors: none.
#include <string_view>

namespace zorv_call::session {

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool valid_utf8(std::string_view bytes);

}  // namespace zorv_call::session
