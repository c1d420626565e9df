#pragma once
// The priority a desktop gives the threads that move sound: a block the device asks for must be
// ready within its few milliseconds however busy the processor is, or the speakers click and the
// far end hears a gap. Windows' audio threads get it from the multimedia class scheduler; here
// a low real-time round-robin level, as a sound server's clients get through rtkit.
//
// Threads: call on the thread to raise (it changes only the calling thread). Never blocks.
// Errors: none; where the system allows neither (an ordinary user without the right), the thread
// keeps its priority and the answer says so.
namespace zorv_platform::audio {

enum class SoundPriority {
  real_time,  // round-robin real time, not passed on to a process the thread starts
  raised,     // nice -11 for this thread alone
  unchanged,
};

SoundPriority raise_to_sound_priority();

}  // namespace zorv_platform::audio
