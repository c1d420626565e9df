/*
 * Turns screen pictures into encoded frames while keeping the output near the rate the receivers
 * ask for. Each encode call takes the sink's requests, measures what changed, collects finished
 * output, and then either leaves the picture out or submits it. Output from both paths goes
 * through deliver, which charges the byte budget and the rate window that later decisions read.
 * The quantiser ceiling and floor carry over from one picture to the next, so the order of the
 * steps in encode matters.
 */
#include "zorv_win_encoder/screen_encoder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <ctime>
#include <mutex>
#include <set>

#include <libyuv/convert_from.h>
#include <zorv_rt/env.h>
#include <zorv_rt/log.h>

#include "zorv_win_encoder/encoder_settings.h"
#include "zorv_win_encoder/nal_units.h"

namespace zorv_win_encoder {
namespace {

using namespace std::chrono_literals;
std::shared_ptr<spdlog::logger> log() { return zorv_rt::logger("zorv_call::video"); }
bool video_stats() { return zorv_rt::env_present_once("ZORV_VIDEO_STATS"); }
bool late_with_next() { return zorv_rt::env_equals_once("ZORV_ENCODER_LATE", "with-next"); }
// Zero means that no time has been published since the start or the last reset; report stores at
// least 1 to keep the two apart.
std::atomic<uint32_t> g_submit_time_us{0};

double ms(EncoderStatistics::Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
int64_t whole_ms(EncoderStatistics::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Encoded media goes to disk only where someone asked for it by name, readable by the user
// alone; the place is logged once per path.
void dump_access_unit(const std::string& path, std::span<const uint8_t> bytes) {
  // Guards only the set of announced paths; opening and writing the file happen outside the lock.
  static std::mutex mutex;
  static std::set<std::string> announced;
  // The mode given here counts only when the file is created, so fchmod sets it again for one that
  // already exists. O_NOFOLLOW makes the open fail if the path itself is a symbolic link.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  (void)::fchmod(fd, 0600);
  size_t written = 0;
  // A write may take fewer bytes than offered; the loop goes on from where it stopped.
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  ::close(fd);
  std::lock_guard lock(mutex);
  if (announced.insert(path).second) log()->info("encoded screen media is written to {} (ZORV_ENCODER_DUMP)", path);
}

}  // namespace

// Counts the calling thread alone, so work the encoder does on other threads is not in it. With
// statistics off it returns zero, and differences between two calls are zero as well.
std::chrono::nanoseconds thread_cpu_time() {
  if (!video_stats()) return {};
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Relaxed order is enough because the number stands alone: no other data is published along with
// it.
uint32_t published_submit_time_us() { return g_submit_time_us.load(std::memory_order_relaxed); }
void reset_published_submit_time() { g_submit_time_us.store(0, std::memory_order_relaxed); }

// Compares a sparse grid of brightness samples with the grid of the previous call. With a step of
// 16, a 1920x1080 picture gives 120 columns and 67 rows, 8040 samples, and more than 1005 of them
// must differ for changed_all_over.
void ChangeDetector::look(const uint8_t* data, size_t length, uint32_t stride, uint32_t width, uint32_t height,
                          uint32_t step) {
  std::vector<uint8_t> samples;
  // The 64-bit bound ends the sampling at the last row that fits into length, so a short buffer
  // gives fewer samples instead of a read past its end.
  for (uint64_t y = step / 2; y < height && uint64_t{stride} * y + width <= length; y += step)
    for (uint64_t x = step / 2; x < width; x += step) samples.push_back(data[stride * y + x]);
  size_t changed = 0;
  // A different number of samples, as on the first call or after a new size, cannot be compared
  // and counts as no change.
  if (samples.size() == previous.size()) {
    // Differences of up to 16 levels are ignored, so slight noise does not count as change.
    for (size_t i = 0; i < samples.size(); ++i) changed += std::abs(int{samples[i]} - int{previous[i]}) >= 17;
    changed_fraction = samples.empty() ? 0.f : static_cast<float>(changed) / static_cast<float>(samples.size());
  } else {
    changed_fraction = 0;
  }
  changed_all_over = changed * 8 > samples.size();
  previous = std::move(samples);
}

// The clock is read once and the other start times copy that value, so the windows begin together.
// This needs now_ to be declared before qp_window_start_, since members are initialised in the
// order of declaration. An empty now falls back to the real clock.
ScreenEncoder::ScreenEncoder(std::unique_ptr<MfEncoder> mf, uint32_t frame_rate, uint64_t bitrate, bool card, NowFn now)
    : now_(now ? std::move(now) : NowFn(&Clock::now)),
      mf_(std::move(mf)),
      target_(bitrate),
      frame_rate_(frame_rate),
      card_(card),
      qp_ceiling_(ceiling_qp_for(bitrate)),
      qp_window_start_(now_()),
      qp_floor_(floor_qp_for(bitrate)),
      last_raise_(qp_window_start_),
      last_lowering_(qp_window_start_),
      budget_updated_(qp_window_start_),
      created_(qp_window_start_) {
  stats_.window_start = qp_window_start_;
  downscaler_.window_start = qp_window_start_;
}

std::unique_ptr<ScreenEncoder> ScreenEncoder::create(uint32_t width, uint32_t height, uint32_t frame_rate,
                                                     uint64_t bitrate, bool hevc, bool card, NowFn now) {
  auto made = MfEncoder::create(width, height, frame_rate, bitrate, hevc, card);
  if (!made) return nullptr;
  return std::unique_ptr<ScreenEncoder>(
      new ScreenEncoder(std::move(made->encoder), frame_rate, bitrate, card, std::move(now)));
}

// Carries over what must outlive a change of size. With created_ and requests_ kept, resizing
// neither restarts the waiting time before H.265 requests count nor empties their ten-second
// window.
void ScreenEncoder::take_over(ScreenEncoder& old) {
  downscaler_ = old.downscaler_;
  requests_ = old.requests_;
  created_ = old.created_;
  h265_failing_ = old.h265_failing_;
}

// Does nothing for an unchanged value, so the log and the encoder hear only of real changes. A
// null why changes the ceiling silently; otherwise it is a format string with one place for qp,
// known only at run time.
void ScreenEncoder::set_ceiling(uint32_t qp, const char* why) {
  if (qp == qp_ceiling_) return;
  qp_ceiling_ = qp;
  if (why) log()->debug(fmt::runtime(why), qp);
  mf_->set_max_qp(qp);
}

void ScreenEncoder::set_watched(bool watched) {
  if (watched) {
    log()->info("someone takes the screen again: encoding goes on with a whole picture");
    // Makes the next encode call ask for a whole picture.
    picture_sent_ = false;
    // Old debt is dropped, and moving budget_updated_ along keeps the unwatched time from earning
    // credit.
    credit_ = 0;
    budget_updated_ = now_();
  } else {
    log()->info("nobody takes the screen: nothing is encoded until someone does");
  }
}

// The sample only points at the pixels: at the card's own for a CardPicture, at nv12_ for a
// MemoryPicture. The next memory picture overwrites nv12_. A card picture is refused when the
// encoder was not set up for the card.
std::optional<et::InputSample> ScreenEncoder::make_sample(const ScreenPicture& picture) {
  if (const auto* card = std::get_if<CardPicture>(&picture)) {
    if (!card_) return std::nullopt;
    return et::InputSample{card->nv12, card->length, card->stride, 0, 0};
  }
  const auto& m = std::get<MemoryPicture>(picture);
  const uint32_t w = m.width, h = m.height;
  nv12_.resize(size_t{w} * h * 3 / 2);
  if (libyuv::I420ToNV12(m.y, static_cast<int>(m.stride_y), m.u, static_cast<int>(m.stride_u), m.v,
                         static_cast<int>(m.stride_v), nv12_.data(), static_cast<int>(w), nv12_.data() + size_t{w} * h,
                         static_cast<int>(w), static_cast<int>(w), static_cast<int>(h)) != 0)
    return std::nullopt;
  return et::InputSample{nv12_.data(), nv12_.size(), w, 0, 0};
}

// Returns false only when an encoder, a sample or a submission fails. A picture skipped while
// paused or left out for the budget still returns true.
bool ScreenEncoder::encode(const ScreenPicture& picture, EncodedFrameSink& sink, uint64_t capture_us) {
  const auto now = now_();
  const uint32_t w = std::visit([](const auto& p) { return p.width; }, picture);
  const uint32_t h = std::visit([](const auto& p) { return p.height; }, picture);
  // 1. A new size makes a new encoder; it keeps what lives across encoders.
  if (w != width() || h != height()) {
    // The replacement is made before anything is given up, so if this fails the present encoder
    // stays in place.
    auto made = MfEncoder::create(w, h, frame_rate_, target_, hevc(), card_);
    if (!made) return false;
    ScreenEncoder fresh(std::move(made->encoder), frame_rate_, target_, card_, now_);
    fresh.take_over(*this);
    *this = std::move(fresh);
  }
  stats_.given += 1;
  // 3. The receivers' rate.
  bool resume = false;
  // No value means no news, and the present rate holds. A rate of zero pauses; the first rate
  // above zero after that resumes with a whole picture.
  if (auto rate = sink.take_rate_control()) {
    const uint64_t r = *rate;
    if (r == 0 && !paused_) {
      log()->debug("nobody takes the screen: paused");
      paused_ = true;
    } else if (r > 0 && paused_) {
      log()->debug("someone takes the screen again: going on with a whole picture");
      paused_ = false;
      resume = true;
    }
    if (r > 0) {
      // The rate is capped before it is narrowed to 32 bits; a larger one would otherwise wrap to
      // a small number.
      const uint32_t mean = static_cast<uint32_t>(std::min<uint64_t>(r, 2'147'483'647));
      if (mean != mf_->mean_bitrate_set()) mf_->set_mean_bitrate(mean);
    }
    const uint32_t old_table = ceiling_qp_for(target_), new_table = ceiling_qp_for(r);
    uint32_t c = qp_ceiling_;
    // A ceiling of 51 stays. One that equals the old table value follows the table either way; one
    // that was tuned away from it may only go down. At 30, with an old table value of 33, a new
    // value of 28 gives 28, while 35 leaves 30.
    if (c != 51 && (c == old_table || new_table < c)) c = new_table;
    target_ = r;
    set_ceiling(c, nullptr);
  }
  // 4. Whole pictures asked for.
  const bool asked = sink.take_key_frame_request();
  // The cast cuts off fractions, so 3.9 s still counts as 3 and requests are counted from the
  // fourth full second on.
  if (asked && hevc() && std::chrono::duration_cast<std::chrono::seconds>(now - created_).count() > 3) {
    // Requests less than 300 ms after the last counted one are taken as the same request, so a
    // burst adds one entry.
    if (requests_.empty() || now - requests_.back() >= 300ms) requests_.push_back(now);
    while (!requests_.empty() && now - requests_.front() > 10s) requests_.pop_front();
    if (requests_.size() >= 8 && !h265_failing_) {
      h265_failing_ = true;
      log()->warn("{} whole pictures were asked for within {} s: someone cannot keep reading H.265", requests_.size(),
                  10);
    }
  }
  // 5.
  const bool whole = resume || asked || !picture_sent_;
  if (whole) log()->debug("a whole picture is due (asked for: {})", asked);
  picture_sent_ = true;
  // A whole picture that is due goes out even while paused.
  if (!whole && paused_) return true;
  // 6. What changed.
  if (const auto* card = std::get_if<CardPicture>(&picture)) {
    // The look plane's width is passed as its stride, so its rows must lie without padding. It is
    // sampled at every second pixel, the memory picture at every sixteenth.
    change_.look(card->look, card->look_length, card->look_width, card->look_width, card->look_height, 2);
  } else {
    const auto& m = std::get<MemoryPicture>(picture);
    change_.look(m.y, size_t{m.stride_y} * m.height, m.stride_y, m.width, m.height, 16);
  }
  if (change_.changed_fraction > 1.f / 3) downscaler_.moving += 1;
  if (change_.changed_fraction > 0) downscaler_.changing += 1;
  // Read before the next step can raise the ceiling, so the downscaler learns the value in force
  // when this picture arrived.
  const bool ceiling_was_51 = qp_ceiling_ == 51;
  // 7.
  if (change_.changed_all_over) set_ceiling(51, "the screen changed all over: it may get as coarse as {} now");
  // 8. The floor holds only where a big picture is coming.
  if (whole || change_.changed_all_over) {
    // The learned floor can lag behind a new rate, so the table's value for the present target is
    // the least that is applied.
    const uint32_t n = std::max(qp_floor_, floor_qp_for(target_));
    if (!floor_is_applied_ || n != floor_applied_) {
      mf_->set_min_qp(n);
      floor_applied_ = n;
      floor_is_applied_ = true;
    }
  } else if (floor_is_applied_) {
    // Small changes may be coded as finely as the encoder likes.
    mf_->set_min_qp(0);
    floor_is_applied_ = false;
  }
  // 9.
  if (!late_with_next()) take_finished(sink);
  // 10. The byte budget.
  const double per_second = static_cast<double>(target_) * 1.25 / 8;
  // Unused credit is capped at one second's worth, so a still screen cannot save up for a long
  // burst. At the rate above, a debt of 100,000 bytes is paid off in 0.256 s.
  credit_ = std::min(credit_ + std::chrono::duration<double>(now - budget_updated_).count() * per_second, per_second);
  budget_updated_ = now;
  // Whole pictures go out even in debt, because receivers wait for them. Leaving a picture out
  // also lifts the ceiling to 51, which lets the following ones be smaller.
  if (!(whole || credit_ >= 0)) {
    stats_.held_back += 1;
    downscaler_.note(false, ceiling_was_51, 0, target_, now);
    set_ceiling(51, "a picture was left out: the screen may get as coarse as {} now");
    report();
    return true;
  }
  // 12.
  pending_.emplace_back(capture_us, now);
  while (pending_.size() > 16) pending_.pop_front();
  // Both measurements include make_sample. The elapsed time comes from the real clock rather than
  // now_, so a clock passed in by the caller does not distort it.
  const auto cpu0 = thread_cpu_time();
  const auto submit0 = Clock::now();
  auto sample = make_sample(picture);
  if (!sample) {
    log()->warn("our own encoder failed: {}", std::holds_alternative<CardPicture>(picture)
                                                  ? "the encoder was set up without a device (0x80004005)"
                                                  : "the picture could not be made (0x80004005)");
    return false;
  }
  auto output = mf_->submit(*sample, capture_us, whole, mf_->output_wait_for_submit());
  if (!output) {
    log()->warn("our own encoder failed: {}", output.error().text());
    return false;
  }
  const auto took = Clock::now() - submit0;
  stats_.slowest_submit = std::max(stats_.slowest_submit, took);
  stats_.total_submit += took;
  stats_.total_cpu += thread_cpu_time() - cpu0;
  // 16. The floor under moving pictures follows what they cost.
  uint64_t size = 0;
  for (const auto& entry : *output) size += entry.bytes.size();
  if (change_.changed_all_over && size > 0) {
    // Compares the output with a tenth of a second at the target rate: at 2,500,000 bit/s that is
    // 31,250 bytes, so 62,500 bytes give r = 2. The lower bound of 1.0 prevents division by zero
    // at a zero target.
    const double r = static_cast<double>(size) / std::max(static_cast<double>(target_) * 0.125 * 0.1, 1.0);
    uint32_t floor = qp_floor_;
    const auto at = now_();
    if (r > 1.3) {
      // Six quantiser steps double the step size in H.264 and H.265, hence 6 * log2(r): r = 2
      // raises the floor by 6. One raise is at least 2 and at most 9.
      const int step = std::clamp(static_cast<int>(std::lround(6 * std::log2(r))), 2, 9);
      floor += static_cast<uint32_t>(step);
      last_raise_ = at;
    } else if (at - last_raise_ >= 2s && at - last_lowering_ >= 1s) {
      // Coming down is slow, one step at a time, to keep the floor from swinging; the test for
      // zero prevents unsigned wraparound.
      floor = floor > 0 ? floor - 1 : 0;
      last_lowering_ = at;
    }
    floor = std::min(std::max(floor, floor_qp_for(target_)), 42u);
    if (floor != qp_floor_) {
      // Only remembered here; the encoder gets it in step 8 of a later call.
      qp_floor_ = floor;
      log()->debug("a moving picture came out at {} kB: the ones after it are held to {} at the finest", size / 1000,
                   floor);
    }
  }
  // 17.
  downscaler_.note(true, ceiling_was_51, size, target_, now_());
  // The output is moved away here, so its size had to be summed before. deliver also adds the
  // bytes to qp_window_bytes_, which the next step reads.
  deliver(std::move(*output), sink);
  // 18. The ceiling follows the rate that went out.
  const auto at = now_();
  if (at - qp_window_start_ >= 250ms) {
    const double seconds = std::max(std::chrono::duration<double>(at - qp_window_start_).count(), 0.001);
    // Reading the byte count also clears it for the next window.
    const double m = static_cast<double>(std::exchange(qp_window_bytes_, 0)) * 8 / seconds;
    qp_window_start_ = at;
    const double t = static_cast<double>(target_);
    const uint32_t t1 = ceiling_qp_for(target_);
    const uint32_t c = qp_ceiling_;
    uint32_t next = c;
    // Too much output opens the ceiling fully at once, without waiting for a second window.
    if (m > 1.2 * t) {
      next = 51;
      low_rate_count_ = 0;
    } else if (c == 51) {
      if (m < 0.5 * t) {
        // From 51 the way back takes eight windows in a row below half the target, at least two
        // seconds; one busier window starts the count again.
        if (++low_rate_count_ >= 8) {
          low_rate_count_ = 0;
          next = t1;
        }
      } else {
        low_rate_count_ = 0;
      }
    } else if (m > 0.7 * t) {
      low_rate_count_ = 0;
      next = t1;
    } else if (m >= 0.3 * t) {
      // Between 0.3 and 0.7 of the target the ceiling stays as it is.
      low_rate_count_ = 0;
    } else if (++low_rate_count_ >= 2) {
      low_rate_count_ = 0;
      // After two quiet windows the ceiling drops by 3, as from 33 to 30, but not below 14 unless
      // the table's own value is lower.
      next = std::min(t1, std::max(c >= 3 ? c - 3 : 0, 14u));
    }
    set_ceiling(next, "the screen may get as coarse as {} now");
  }
  return true;
}

// Takes output until the encoder has none ready, then delivers it in one go so that report runs
// once.
void ScreenEncoder::take_finished(EncodedFrameSink& sink) {
  std::vector<EncodedOutput> collected;
  for (;;) {
    auto out = mf_->process_output();
    if (!out) {
      log()->debug("what the encoder finished could not be taken: {}", out.error().text());
      return;
    }
    if (!*out) break;
    collected.push_back(std::move(**out));
  }
  if (collected.empty()) return;
  // encode passes the size of submit's output to note; these bytes do not go that way and are
  // added directly.
  for (const auto& entry : collected) downscaler_.window_bytes += entry.bytes.size();
  deliver(std::move(collected), sink);
}

void ScreenEncoder::deliver(std::vector<EncodedOutput> output, EncodedFrameSink& sink) {
  const bool h265 = hevc();
  for (auto& entry : output) {
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->first != static_cast<uint64_t>(entry.time)) continue;
      const auto took = now_() - it->second;
      stats_.longest_in_to_out = std::max(stats_.longest_in_to_out, took);
      stats_.total_in_to_out += took;
      stats_.in_to_out_samples += 1;
      // Older entries go together with the match, so a picture that never came out does not stay
      // in the queue. Output without a match is sent all the same, only untimed.
      pending_.erase(pending_.begin(), std::next(it));
      break;
    }
    // Done before the size is read, so the budget and the statistics count the bytes as sent.
    clean_access_unit_start(entry.bytes, h265);
    if (auto path = zorv_rt::env_var("ZORV_ENCODER_DUMP"); path && !path->empty()) dump_access_unit(*path, entry.bytes);
    const uint64_t size = entry.bytes.size();
    qp_window_bytes_ += size;
    stats_.bytes_out += size;
    // May take the credit below zero; encode then leaves pictures out until time has paid it back.
    credit_ -= static_cast<double>(size);
    stats_.out += 1;
    if (entry.whole) {
      stats_.whole_out += 1;
      log()->debug("a whole picture of {} bytes is sent, made of {}", size, nal_types_text(entry.bytes, h265));
    }
    stats_.biggest = std::max(stats_.biggest, size);
    uint64_t timestamp = static_cast<uint64_t>(entry.time);
    // A time of zero is taken as missing and replaced by the wall clock in microseconds.
    if (timestamp == 0)
      timestamp = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count());
    sink.on_encoded_frame(width(), height(), EncodedFrame{h265 ? 1u : 0u, !entry.whole, timestamp, entry.bytes});
  }
  report();
}

void ScreenEncoder::report() {
  const auto now = now_();
  const auto elapsed = now - stats_.window_start;
  // Called after each delivery and each picture left out, but acts only once the window has run
  // its time.
  if (elapsed < (video_stats() ? 1s : 5s)) return;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // The comparison keeps the unsigned subtraction from wrapping.
  const uint32_t encoded_raw = stats_.given > stats_.held_back ? stats_.given - stats_.held_back : 0;
  if (encoded_raw > 0) {
    // Averages over the pictures not held back: 150 given, 30 held back and 600 ms in total give
    // 5000 us.
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(stats_.total_submit).count() / encoded_raw;
    g_submit_time_us.store(static_cast<uint32_t>(std::clamp<int64_t>(us, 1, UINT32_MAX)), std::memory_order_relaxed);
  }
  const double encoded = encoded_raw ? encoded_raw : 1;
  const std::string line = fmt::format(
      "our encoder ({:.1f} s): {} pictures given, {} held back, {} out ({} whole), {} dropped by the encoder, {} kbit/s, "
      "biggest {} kB, slowest encode {} ms, encode {:.1f} ms on average ({:.1f} ms of the processor), longest gap {} "
      "ms, in to out {:.1f} ms on average, {} ms at most, converted in {:.1f} ms on average",
      seconds, stats_.given, stats_.held_back, stats_.out, stats_.whole_out, stats_.dropped,
      static_cast<uint64_t>(static_cast<double>(stats_.bytes_out) * 8 / 1000 / seconds), stats_.biggest / 1000,
      whole_ms(stats_.slowest_submit), ms(stats_.total_submit) / encoded, ms(stats_.total_cpu) / encoded,
      whole_ms(stats_.longest_gap), ms(stats_.total_in_to_out) / std::max(stats_.in_to_out_samples, 1u),
      whole_ms(stats_.longest_in_to_out), ms(stats_.total_conversion) / std::max(stats_.given, 1u));
  if (video_stats()) {
    zorv_rt::logger("zorv_video_stats")->info("{}", line);
  } else {
    log()->debug("{}", line);
  }
  stats_ = EncoderStatistics{};
  // The reset clears the start time too, so it has to be set again afterwards.
  stats_.window_start = now;
}

}  // namespace zorv_win_encoder
