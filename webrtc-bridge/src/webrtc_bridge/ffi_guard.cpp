/*
 * Builds the messages for two fatal cases: an exception caught by ffi_entry, and an empty owner
 * given to deref.
 */
#include "webrtc_bridge/ffi_guard.h"

#include <zorv_rt/check.h>

namespace webrtc_bridge {

void abort_in_ffi(std::string_view label) {
  ZORV_PANIC("panic in ffi function " + std::string(label) + ", aborting.");
}

void abort_null_deref(std::string_view type_name) {
  ZORV_PANIC("called deref on a null SharedPtr<" + std::string(type_name) + ">");
}

}  // namespace webrtc_bridge
