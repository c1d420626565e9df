#pragma once

namespace livekit_test::media {

// Runs the WebRTC library's clock a day ahead of the system's monotonic clock, for the whole
// process. The server receives a simulcast section as one stream that follows whichever
// layer's SSRC arrived last and pairs it with the latest unknown retransmission SSRC, which
// may be another layer's; its timing then extrapolates across a jump of up to 2^31 RTP ticks
// (6.6 hours). Soon after boot that lands before time zero, which the library treats as a
// broken invariant and aborts. A real forwarding unit keeps each subscriber's timestamps
// continuous, so only this server needs the margin. Idempotent.
void run_library_clock_ahead();

}  // namespace livekit_test::media
