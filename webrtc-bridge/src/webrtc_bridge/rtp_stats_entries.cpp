/*
 * Runs statistics completions and the destruction of their contexts inside labelled guards. A
 * completion moves the context into the engine's function; whenever that context is destroyed, its
 * destructor comes back here through drop_stats_context.
 */
#include <zorv_rt/check.h>

#include "webrtc_bridge/ffi_guard.h"
#include "webrtc_bridge/rtp_receiver.h"
#include "webrtc_bridge/rtp_sender.h"

namespace webrtc_bridge {

void stats_context_wrong_type() { ZORV_PANIC("statistics context taken as a type it does not hold"); }

void drop_stats_context(std::string_view drop_label, void* value, void (*destroy)(void*)) {
  // The stored deleter knows the real type behind the void pointer, so the value's destructor also
  // runs inside the guard.
  ffi_entry(drop_label, [&] { destroy(value); });
}

namespace rtp_sender::ffi::get_stats {
void on_stats(OnStats fn, SenderContextBox ctx, std::string json) {
  ffi_entry("webrtc_bridge::rtp_sender::ffi::get_stats::on_stats", [&] { fn(std::move(ctx), std::move(json)); });
}
}  // namespace rtp_sender::ffi::get_stats

namespace rtp_receiver::ffi::get_stats {
void on_stats(OnStats fn, ReceiverContextBox ctx, std::string json) {
  ffi_entry("webrtc_bridge::rtp_receiver::ffi::get_stats::on_stats", [&] { fn(std::move(ctx), std::move(json)); });
}
}  // namespace rtp_receiver::ffi::get_stats

}  // namespace webrtc_bridge
