#pragma once
// The library's clock, run ahead of the system's monotonic clock for the whole process.
//
// The library turns a received video frame's RTP timestamp into a local time by extrapolating
// from earlier frames. A peer decides those timestamps: a stream that jumps by up to 2^31 ticks
// (a forwarding server that does not rewrite them, a simulcast layer switch) is extrapolated
// as much as 6.6 hours into the past, and a local time before the clock's zero is a broken
// invariant that aborts the process. A machine whose monotonic clock is young (a laptop that
// sleeps keeps it young for days) would be ended by any such stream; with the clock a month
// ahead the same frame only gets a render time far in the past, which the library treats as
// bad timing and recovers from. A month is what the library meets on any machine up that long.
//
// Installed before main by the runtime's translation unit and again before the first runtime;
// every call after the first does nothing. Any thread.
namespace livekit_ffi {

void run_library_clock_ahead();

}  // namespace livekit_ffi
