// Where the screen encoder's access units go, and where the receivers' wishes come from: the
// screen's video source in the bridge (an adapter lives with the share path), or a test's sink.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace zorv_win_encoder {

struct EncodedFrame {
  uint32_t codec = 0;  // 0 H.264, 1 H.265
  bool delta = false;  // not a whole picture
  uint64_t timestamp_us = 0;
  std::span<const uint8_t> data;  // Annex B
};

class EncodedFrameSink {
 public:
  virtual ~EncodedFrameSink() = default;
  // The newest bit rate the receivers grant, when it changed since the last call.
  virtual std::optional<uint64_t> take_rate_control() = 0;
  // Whether a receiver asked for a whole picture since the last call.
  virtual bool take_key_frame_request() = 0;
  virtual void on_encoded_frame(uint32_t width, uint32_t height, const EncodedFrame& frame) = 0;
};

}  // namespace zorv_win_encoder
