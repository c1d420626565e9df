#pragma once
// One NVDEC decoding session: NVDEC's parser over a stream of one codec, a hardware decoder made
// for the stream's picture size, and each decoded picture copied to host memory as NV12. The
// NVIDIA decoders drive it packet by packet; every failure comes back as text, and a picture that
// could not be fetched whole is never handed out.
#include <zorv_platform/nvidia_runtime.h>

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace livekit_ffi {

struct NvdecPicture {
  std::vector<uint8_t> nv12;  // luma plane, then the interleaved chroma plane, both at `pitch`
  int64_t timestamp = 0;
};

// The stream's video signal description (ITU-T H.273 code values).
struct NvdecSignal {
  int primaries = 2, transfer = 2, matrix = 2;
  bool full_range = false;
};

class NvdecSession {
 public:
  static constexpr int kMaxWidth = 4096;
  static constexpr int kMaxHeight = 4096;

  NvdecSession(CUcontext context, cudaVideoCodec codec);
  ~NvdecSession();
  NvdecSession(const NvdecSession&) = delete;
  NvdecSession& operator=(const NvdecSession&) = delete;

  // Hands one packet to the parser; the number of pictures now waiting, or what went wrong.
  std::expected<int, std::string> decode(const uint8_t* data, size_t size, unsigned flags, int64_t timestamp);
  std::optional<NvdecPicture> next_picture();
  // The next sequence header makes a new hardware decoder for its size.
  void reconfigure();

  int width() const { return width_ % 2 ? width_ + 1 : width_; }
  int luma_height() const { return height_; }
  int output_format() const { return 0; }  // NV12
  int bytes_per_pixel() const { return 1; }
  int device_pitch() const { return 0; }  // pictures are packed at width() in host memory
  const NvdecSignal& signal() const { return signal_; }

 private:
  static int CUDAAPI on_sequence(void* self, CUVIDEOFORMAT* format);
  static int CUDAAPI on_decode(void* self, CUVIDPICPARAMS* params);
  static int CUDAAPI on_display(void* self, CUVIDPARSERDISPINFO* info);
  int sequence(const CUVIDEOFORMAT& format);
  bool fetch(const CUVIDPARSERDISPINFO& info);
  void destroy_decoder();

  CUcontext context_;
  cudaVideoCodec codec_;
  CUvideoparser parser_ = nullptr;
  CUvideodecoder decoder_ = nullptr;
  int width_ = 0, height_ = 0;
  int surface_height_ = 0;
  bool reconfigure_ = false;
  NvdecSignal signal_;
  std::deque<NvdecPicture> ready_;
  std::string error_;
};

}  // namespace livekit_ffi
