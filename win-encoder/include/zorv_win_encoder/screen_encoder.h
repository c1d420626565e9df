// The shared screen's own encoder: the encoder transform under a rate control made for screens
// (the receivers' bit rate, a QP ceiling and floor, a byte budget, whole pictures on request and
// a smaller picture when even the coarsest quality does not fit). Owned by the share's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "zorv_win_encoder/downscaler.h"
#include "zorv_win_encoder/encoded_frame_sink.h"
#include "zorv_win_encoder/mf_encoder.h"

namespace zorv_win_encoder {

// An I420 picture in memory.
struct MemoryPicture {
  uint32_t width = 0;
  uint32_t height = 0;
  const uint8_t* y = nullptr;
  const uint8_t* u = nullptr;
  const uint8_t* v = nullptr;
  uint32_t stride_y = 0;
  uint32_t stride_u = 0;
  uint32_t stride_v = 0;
};

// An NV12 picture of the encoder's size made on the card, with its small luma look picture.
struct CardPicture {
  uint32_t width = 0;
  uint32_t height = 0;
  const uint8_t* nv12 = nullptr;
  uint32_t stride = 0;
  size_t length = 0;
  const uint8_t* look = nullptr;
  size_t look_length = 0;
  uint32_t look_width = 0;
  uint32_t look_height = 0;
};

using ScreenPicture = std::variant<MemoryPicture, CardPicture>;

struct ChangeDetector {
  std::vector<uint8_t> previous;
  float changed_fraction = 0;
  bool changed_all_over = false;
  void look(const uint8_t* data, size_t length, uint32_t stride, uint32_t width, uint32_t height, uint32_t step);
};

struct EncoderStatistics {
  using Duration = std::chrono::steady_clock::duration;
  Duration slowest_submit{}, total_submit{}, total_cpu{}, longest_gap{}, longest_in_to_out{}, total_in_to_out{},
      total_conversion{};
  uint64_t bytes_out = 0, biggest = 0;
  uint32_t given = 0, held_back = 0, out = 0, whole_out = 0, dropped = 0, in_to_out_samples = 0;
  std::chrono::steady_clock::time_point window_start = std::chrono::steady_clock::now();
};

class ScreenEncoder {
 public:
  using Clock = std::chrono::steady_clock;

  // None when no encoder can be made (or ZORV_ENCODER is "off").
  using NowFn = std::function<Clock::time_point()>;
  static std::unique_ptr<ScreenEncoder> create(uint32_t width, uint32_t height, uint32_t frame_rate, uint64_t bitrate,
                                               bool hevc, bool card, NowFn now = {});

  // False when the encoder failed on the picture.
  bool encode(const ScreenPicture& picture, EncodedFrameSink& sink, uint64_t capture_us);
  void set_watched(bool watched);
  // Delivers what the encoder finished since the last picture.
  void take_finished(EncodedFrameSink& sink);
  void deliver(std::vector<EncodedOutput> output, EncodedFrameSink& sink);
  void report();

  // Takes over what lives across a re-made encoder: the downscale state, the whole-picture
  // requests, the creation instant and the sticky H.265 flag.
  void take_over(ScreenEncoder& old);

  bool hevc() const { return mf_->hevc(); }
  uint32_t width() const { return mf_->width(); }
  uint32_t height() const { return mf_->height(); }
  bool card() const { return card_; }
  bool cannot_keep_reading_h265() const { return h265_failing_; }
  uint32_t qp_ceiling() const { return qp_ceiling_; }
  uint32_t qp_floor() const { return qp_floor_; }
  uint64_t target_bitrate() const { return target_; }
  bool paused() const { return paused_; }
  Downscaler& downscaler() { return downscaler_; }
  EncoderStatistics& statistics() { return stats_; }

 private:
  ScreenEncoder(std::unique_ptr<MfEncoder> mf, uint32_t frame_rate, uint64_t bitrate, bool card, NowFn now);
  void set_ceiling(uint32_t qp, const char* why);
  std::optional<et::InputSample> make_sample(const ScreenPicture& picture);

  NowFn now_;  // the rate control's clock (a test's own, or the steady clock)
  std::unique_ptr<MfEncoder> mf_;
  uint64_t target_;
  uint32_t frame_rate_;
  bool card_;
  uint32_t qp_ceiling_;
  Clock::time_point qp_window_start_;
  uint64_t qp_window_bytes_ = 0;
  uint32_t low_rate_count_ = 0;
  uint32_t qp_floor_;
  uint32_t floor_applied_ = 0;
  bool floor_is_applied_ = false;
  Clock::time_point last_raise_, last_lowering_;
  double credit_ = 0;
  Clock::time_point budget_updated_;
  std::deque<std::pair<uint64_t, Clock::time_point>> pending_;
  std::deque<Clock::time_point> requests_;
  Clock::time_point created_;
  bool h265_failing_ = false;
  ChangeDetector change_;
  Downscaler downscaler_;
  EncoderStatistics stats_;
  bool picture_sent_ = false;
  bool paused_ = false;
  std::vector<uint8_t> nv12_;  // the memory picture as the transform takes it
};

// The thread's processor time, or zero unless ZORV_VIDEO_STATS is set.
std::chrono::nanoseconds thread_cpu_time();

// The average submit time per encoded picture in microseconds, for the statistics command.
uint32_t published_submit_time_us();
void reset_published_submit_time();

}  // namespace zorv_win_encoder
