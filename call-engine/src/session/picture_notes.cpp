/*
 * Adds up the still pictures made per subject in one process-wide table and logs a summary once a
 * second or more has passed since the subject's span began. note_picture supplies the current time
 * and drops the line, while note_picture_at does the sums and then opens a new span. No timer
 * runs, so a quiet subject's span stays open until its next picture.
 */
#include "session/picture_notes.h"

#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "zorv_rt/log.h"

namespace zorv_call::session {

namespace {

using Clock = std::chrono::steady_clock;

struct PictureNote {
  uint32_t count = 0;
  uint64_t bytes = 0;
  Clock::duration longest{};
  Clock::duration total{};
  std::optional<Clock::time_point> since;
};

std::mutex notes_mutex;
std::map<std::string, PictureNote> notes;  // guarded by notes_mutex

int64_t whole_ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

std::string note_picture_at(const std::string& subject, uint64_t bytes, Clock::duration took, Clock::time_point now) {
  std::lock_guard lock(notes_mutex);
  auto& note = notes[subject];
  if (!note.since) note.since = now;
  note.count += 1;
  note.bytes += bytes;
  note.longest = std::max(note.longest, took);
  note.total += took;
  const auto elapsed = now - *note.since;
  if (elapsed < std::chrono::seconds(1)) return {};
  const uint64_t count = note.count == 0 ? 1 : note.count;
  std::string line;
  auto log = zorv_rt::logger("zorv_video_stats");
  if (log->should_log(spdlog::level::info)) {
    // Integer division drops fractions: 3 pictures of 10000 bytes in all give 3333 each, shown as
    // 3 kB.
    line = fmt::format("page {}: {} pictures in {:.1f} s, {} kB each, made in {} ms on average, {} ms at most",
                       subject, note.count, std::chrono::duration<double>(elapsed).count(), note.bytes / count / 1000,
                       whole_ms(note.total) / static_cast<int64_t>(count), whole_ms(note.longest));
    log->info(line);
  }
  // The span restarts even when the info level is off.
  note = PictureNote{};
  note.since = now;
  return line;
}

void note_picture(const std::string& subject, uint64_t bytes, Clock::duration took) {
  note_picture_at(subject, bytes, took, Clock::now());
}

}  // namespace zorv_call::session
