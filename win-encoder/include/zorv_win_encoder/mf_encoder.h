// The encoder transform under the screen encoder: choice among the candidates, set-up, and the
// protocol of pictures in and self-contained access units out.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zorv_platform/encoder_transform.h>

namespace zorv_win_encoder {

namespace et = zorv_platform::encoder_transform;

struct EncodedOutput {
  std::vector<uint8_t> bytes;  // Annex B
  int64_t time = 0;            // microseconds
  bool whole = false;
};

class MfEncoder {
 public:
  struct Made {
    std::unique_ptr<MfEncoder> encoder;
    std::string name;
    bool hardware = false;
  };
  // Steps through the candidates of the hardware pass and, when ZORV_ENCODER is "software", the
  // software pass; none when ZORV_ENCODER is "off" or nothing could be set up.
  static std::optional<Made> create(uint32_t width, uint32_t height, uint32_t frame_rate, uint64_t bitrate, bool hevc,
                                    bool given_textures);

  ~MfEncoder();

  // One NV12 picture in; what the transform finished during the call out.
  et::Result<std::vector<EncodedOutput>> submit(const et::InputSample& sample, uint64_t capture_us, bool whole,
                                                std::optional<std::chrono::nanoseconds> wait);
  // One finished access unit, or none yet.
  et::Result<std::optional<EncodedOutput>> process_output();

  void set_max_qp(uint32_t qp);
  void set_min_qp(uint32_t qp);
  void set_mean_bitrate(uint32_t bitrate);

  bool hevc() const { return hevc_; }
  bool asynchronous() const { return transform_->asynchronous(); }
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  uint32_t mean_bitrate_set() const { return mean_bitrate_set_; }
  const std::vector<uint8_t>& parameter_sets() const { return parameter_sets_; }
  std::optional<std::chrono::nanoseconds> output_wait() const { return output_wait_; }
  // 1.5 times the output wait.
  std::optional<std::chrono::nanoseconds> output_wait_for_submit() const;

 private:
  MfEncoder() = default;
  void read_parameter_sets(const et::MediaType& type);

  std::unique_ptr<et::Transform> transform_;
  std::vector<uint8_t> parameter_sets_;
  uint32_t frame_rate_ = 30;
  std::optional<std::chrono::nanoseconds> output_wait_;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  uint32_t mean_bitrate_set_ = 0;
  bool hevc_ = false;
};

// Whether an H.265 encoder can be made for a shared screen (a 1280 x 720 probe).
bool can_make_h265();

}  // namespace zorv_win_encoder
