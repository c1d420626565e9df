// Encoder transforms: the contract the screen encoder drives (enumerate candidates, activate one,
// set its output and input types and codec-API values, feed NV12 pictures in, take access units
// out), served here by software encoders of libavcodec (libx264, libx265).
//
// Threading: a Transform belongs to one thread at a time (the share's capture thread).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zorv_platform::encoder_transform {

// Failure codes keep the values callers know from the platform they stand in for.
inline constexpr int32_t kFail = static_cast<int32_t>(0x80004005);
inline constexpr int32_t kNotImplemented = static_cast<int32_t>(0x80004001);
inline constexpr int32_t kInvalidArgument = static_cast<int32_t>(0x80070057);
inline constexpr int32_t kNeedMoreInput = static_cast<int32_t>(0xC00D6D72);
inline constexpr int32_t kStreamChange = static_cast<int32_t>(0xC00D6D61);
inline constexpr int32_t kNotAccepting = static_cast<int32_t>(0xC00D36B5);
inline constexpr int32_t kTypeNotSet = static_cast<int32_t>(0xC00D6D60);

struct Error {
  int32_t code = kFail;
  std::string message;
  // "message (0x80004005)"
  std::string text() const;
};
template <class T>
using Result = std::expected<T, Error>;

enum class Subtype : uint8_t { H264, HEVC, NV12 };

// Enumeration flags.
inline constexpr uint32_t kEnumHardware = 0x4;
inline constexpr uint32_t kEnumSyncMft = 0x1;
inline constexpr uint32_t kEnumSortAndFilter = 0x40;

struct Activation {
  std::string friendly_name;
  std::string backend;  // the libavcodec encoder's name
  Subtype output = Subtype::H264;
  bool hardware = false;
};

// Candidates that make `output` from NV12, in preference order. Software encoders answer only a
// pass with kEnumSyncMft; no hardware encoder is served here, so a hardware pass lists nothing.
Result<std::vector<Activation>> enumerate(uint32_t flags, Subtype output);

struct MediaType {
  Subtype subtype = Subtype::NV12;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t frame_rate = 30;
  uint32_t avg_bitrate = 0;  // output only
  uint32_t profile = 0;      // output only: 66 baseline, 77 main, 100 high (H.264); 1 Main (H.265)
  std::vector<uint8_t> sequence_header;  // output only, read back: parameter sets, Annex B
};

// Codec-API properties the software encoders take.
enum class Property : uint8_t {
  RateControl,     // 0 constant bit rate (the only mode served)
  MeanBitRate,     // bits per second; taken while streaming
  LowLatency,      // bool; no look-ahead, no reordering
  BPictures,       // must be 0
  GOP,             // pictures between whole pictures
  MaxQP,           // 0..51
  MinQP,           // 0..51
  QualityVsSpeed,  // 0..100: the speed preset
  ForceKeyFrame,   // the next picture in is a whole picture
};

struct OutputStreamInfo {
  uint32_t flags = 0;  // bit 8: the transform provides its own samples
  uint32_t size = 0;
};

enum class Message : uint8_t { CommandFlush, NotifyBeginStreaming, NotifyStartOfStream, NotifyEndStreaming, SetD3DManager };

// One NV12 picture: the Y plane, then the interleaved UV plane, each row `stride` bytes.
struct InputSample {
  const uint8_t* data = nullptr;
  size_t length = 0;
  uint32_t stride = 0;
  int64_t time = 0;      // 100 ns units
  int64_t duration = 0;  // 100 ns units
};

struct OutputSample {
  std::vector<uint8_t> data;  // one access unit, Annex B
  std::optional<int64_t> time;
  bool key = false;
};

class Transform {
 public:
  static Result<std::unique_ptr<Transform>> activate(const Activation& activation);
  virtual ~Transform() = default;

  // Whether the transform delivers output through events (none of the software ones does).
  virtual bool asynchronous() const = 0;
  // Whether it takes pictures that live in the memory card's textures.
  virtual bool d3d11_aware() const = 0;
  virtual void set_low_latency(bool on) = 0;

  virtual Result<void> set_value(Property property, uint32_t value) = 0;
  virtual Result<void> set_output_type(const MediaType& type) = 0;
  virtual Result<void> set_input_type(const MediaType& type) = 0;
  virtual Result<MediaType> current_output_type() const = 0;
  virtual Result<MediaType> output_available_type(uint32_t index) const = 0;
  virtual OutputStreamInfo output_stream_info() const = 0;
  virtual Result<void> process_message(Message message) = 0;

  // kNotAccepting while output waits to be taken.
  virtual Result<void> process_input(const InputSample& sample) = 0;
  // kNeedMoreInput when nothing is finished.
  virtual Result<OutputSample> process_output() = 0;
};

}  // namespace zorv_platform::encoder_transform
