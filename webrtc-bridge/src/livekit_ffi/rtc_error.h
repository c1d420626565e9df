#pragma once
// The library side's error conversions and the one place where failures become texts.
#include <api/rtc_error.h>

#include <exception>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include "livekit_ffi/records.h"

namespace livekit_ffi {

// Type, detail, message and (only when the error carries one) the SCTP cause.
RtcError to_rtc_error(const webrtc::RTCError& error);

// Thrown by library-side operations; what() is the RtcError or SdpParseError text.
[[noreturn]] void throw_rtc_error(const webrtc::RTCError& error);
[[noreturn]] void throw_rtc_error(const RtcError& error);
[[noreturn]] void throw_sdp_parse_error(const SdpParseError& error);

// Ends the process when something other than a standard exception leaves the library side.
[[noreturn]] void abort_on_foreign_exception();

// The error-returning call form: runs `op`; a standard exception becomes its what() text,
// anything else ends the process.
template <class F>
auto error_returning(F&& op) -> std::expected<std::invoke_result_t<F>, std::string> {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      std::forward<F>(op)();
      return {};
    } else {
      return std::forward<F>(op)();
    }
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    abort_on_foreign_exception();
  }
}

}  // namespace livekit_ffi
