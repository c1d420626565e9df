/*
 * Returns the outcome of each asynchronous peer connection operation to the engine. Each entry
 * calls a plain function pointer under ffi_entry and moves the context box into it, so the engine
 * function becomes the owner of its own completion state. The destructor of PeerContext frees
 * whatever value the box still holds.
 */
#include "webrtc_bridge/peer_connection.h"

#include <zorv_rt/check.h>

#include "livekit_ffi/session_description.h"
#include "webrtc_bridge/ffi_guard.h"

namespace webrtc_bridge::peer_connection::ffi {

#define ZORV_PC_FFI "webrtc_bridge::peer_connection::ffi::"

// take() only moves out of the value and leaves the heap object allocated, so this delete is
// needed after a take() as well as for an untouched context. destroy_ is the deleter that make()
// built for the stored type, since value_ alone has lost it.
PeerContext::~PeerContext() {
  ffi_entry("<" ZORV_PC_FFI "PeerContext as Drop>::drop", [&] { destroy_(value_); });
}

// take() calls this before its cast, because reading the value through another type would be
// undefined. The match is exact: a context made from an int and taken as a long ends here.
void PeerContext::wrong_type() { ZORV_PANIC("PeerContext taken as a type it does not hold"); }

namespace create_offer {
void on_success(OnSdpSuccess fn, PeerContextBox ctx, SessionDescriptionOwner desc) {
  ffi_entry(ZORV_PC_FFI "create_offer::on_success", [&] { fn(std::move(ctx), std::move(desc)); });
}
void on_error(OnSdpError fn, PeerContextBox ctx, livekit_ffi::RtcError error) {
  ffi_entry(ZORV_PC_FFI "create_offer::on_error", [&] { fn(std::move(ctx), std::move(error)); });
}
}  // namespace create_offer

namespace create_answer {
void on_success(OnSdpSuccess fn, PeerContextBox ctx, SessionDescriptionOwner desc) {
  ffi_entry(ZORV_PC_FFI "create_answer::on_success", [&] { fn(std::move(ctx), std::move(desc)); });
}
void on_error(OnSdpError fn, PeerContextBox ctx, livekit_ffi::RtcError error) {
  ffi_entry(ZORV_PC_FFI "create_answer::on_error", [&] { fn(std::move(ctx), std::move(error)); });
}
}  // namespace create_answer

namespace set_local_description {
// This operation has no separate success entry, so the error argument carries the outcome in
// either case.
void on_complete(OnComplete fn, PeerContextBox ctx, livekit_ffi::RtcError error) {
  ffi_entry(ZORV_PC_FFI "set_local_description::on_complete", [&] { fn(std::move(ctx), std::move(error)); });
}
}  // namespace set_local_description

namespace set_remote_description {
void on_complete(OnComplete fn, PeerContextBox ctx, livekit_ffi::RtcError error) {
  ffi_entry(ZORV_PC_FFI "set_remote_description::on_complete", [&] { fn(std::move(ctx), std::move(error)); });
}
}  // namespace set_remote_description

namespace add_ice_candidate {
void on_complete(OnComplete fn, PeerContextBox ctx, livekit_ffi::RtcError error) {
  ffi_entry(ZORV_PC_FFI "add_ice_candidate::on_complete", [&] { fn(std::move(ctx), std::move(error)); });
}
}  // namespace add_ice_candidate

namespace get_stats {
void on_stats(OnStats fn, PeerContextBox ctx, std::string json) {
  ffi_entry(ZORV_PC_FFI "get_stats::on_stats", [&] { fn(std::move(ctx), std::move(json)); });
}
}  // namespace get_stats

}  // namespace webrtc_bridge::peer_connection::ffi
