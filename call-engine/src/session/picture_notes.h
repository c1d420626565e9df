#pragma once
// Notes on the still pictures made for the page, with ZORV_VIDEO_STATS set: per subject
// (room/identity/source), a line each whole second on the target "zorv_video_stats" with how
// many pictures were made, how large and how long they took.
//
// Threads: any; one process-wide table under a mutex, held for the whole note.
// Cancellation: nothing awaits. Errors: none.
#include <chrono>
#include <cstdint>
#include <string>

namespace zorv_call::session {

// Notes one picture (bytes 0: making it failed) that took `took`.
void note_picture(const std::string& subject, uint64_t bytes, std::chrono::steady_clock::duration took);
// The same at the given instant, for tests; answers the line written, if any.
std::string note_picture_at(const std::string& subject, uint64_t bytes, std::chrono::steady_clock::duration took,
                            std::chrono::steady_clock::time_point now);

}  // namespace zorv_call::session
