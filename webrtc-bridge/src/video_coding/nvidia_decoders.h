#pragma once
// H.264 and H.265 decoding on an NVIDIA card through NVDEC (NvdecSession), for the NVIDIA decoder
// factory. Each decoded NV12 picture becomes an I420 frame from a buffer pool; a picture that
// cannot be converted is not delivered (the library then asks for a key frame).
#include <api/video_codecs/video_decoder.h>
#include <common_video/h264/h264_bitstream_parser.h>
#include <common_video/include/video_frame_buffer_pool.h>

#include <memory>

#include "video_coding/nvdec_session.h"

namespace webrtc {

// The library's H.264 parser, letting its owner read the last sequence parameter set's size.
class H264BitstreamParserEx : public H264BitstreamParser {
 public:
  absl::optional<std::pair<int, int>> last_sps_size() const {
    if (!sps_) return absl::nullopt;
    return std::make_pair(static_cast<int>(sps_->width), static_cast<int>(sps_->height));
  }
};

// ZORV_NVDEC_END_OF_PICTURE = "off" leaves the end-of-picture flag off NVDEC packets.
bool nvdec_end_of_picture();
unsigned nvdec_packet_flags();

class NvidiaH264DecoderImpl : public VideoDecoder {
 public:
  explicit NvidiaH264DecoderImpl(CUcontext context);
  ~NvidiaH264DecoderImpl() override;
  bool Configure(const Settings& settings) override;
  int32_t Decode(const EncodedImage& image, bool missing_frames, int64_t render_time_ms) override;
  int32_t RegisterDecodeCompleteCallback(DecodedImageCallback* callback) override;
  int32_t Release() override;
  DecoderInfo GetDecoderInfo() const override;

 private:
  CUcontext context_;
  std::unique_ptr<livekit_ffi::NvdecSession> decoder_;
  bool decoded_once_ = false;
  Settings settings_;
  DecodedImageCallback* callback_ = nullptr;
  VideoFrameBufferPool buffer_pool_{false};
  H264BitstreamParserEx parser_;
};

class NvidiaH265DecoderImpl : public VideoDecoder {
 public:
  explicit NvidiaH265DecoderImpl(CUcontext context);
  ~NvidiaH265DecoderImpl() override;
  bool Configure(const Settings& settings) override;
  int32_t Decode(const EncodedImage& image, bool missing_frames, int64_t render_time_ms) override;
  int32_t RegisterDecodeCompleteCallback(DecodedImageCallback* callback) override;
  int32_t Release() override;
  DecoderInfo GetDecoderInfo() const override;

 private:
  void remake();

  CUcontext context_;
  std::unique_ptr<livekit_ffi::NvdecSession> decoder_;
  bool decoded_once_ = false;
  uint32_t last_width_ = 0, last_height_ = 0;
  Settings settings_;
  DecodedImageCallback* callback_ = nullptr;
  VideoFrameBufferPool buffer_pool_{false};
};

}  // namespace webrtc
