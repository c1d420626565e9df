// The key text of call_set_key: two hexadecimal digits per byte.
//
// Threads: any; pure. Cancellation: nothing awaits. Errors: none (no key is the answer).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zorv_lib::calls {

// Two hexadecimal digits (0-9, a-f, A-F) per byte, the first giving the upper four bits; nothing
// when the length is odd or any pair is not two digits. The empty text is a key of zero bytes.
std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text);

}  // namespace zorv_lib::calls
