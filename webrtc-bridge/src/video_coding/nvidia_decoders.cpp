/*
 * Puts NVDEC behind WebRTC's video decoder interface, with one class for H.264 and one for H.265.
 * Configure checks the settings and makes a session; Decode checks its surroundings, passes the
 * encoded image to the session, and deliver() converts each waiting NV12 picture to I420 for the
 * registered callback. Decode needs a successful Configure, a registered callback and the held
 * CUDA context current on its thread. The classes differ in recovery: H.264 asks its session for a
 * new hardware decoder at the next sequence header, while H.265 replaces the whole session.
 */
#include "video_coding/nvidia_decoders.h"

#include <api/video/color_space.h>
#include <api/video/video_frame.h>
#include <modules/video_coding/include/video_error_codes.h>
#include <rtc_base/logging.h>
#include <third_party/libyuv/include/libyuv/convert.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace webrtc {
namespace {

using zorv_nvidia::cuCtxGetCurrent;
using zorv_nvidia::cuCtxSetCurrent;

// Log wording for each codec, so that both decoders can share one set of checks.
struct Texts {
  const char* no_current;
  const char* other_context;
  const char* no_callback;
  const char* empty;
};

constexpr Texts kH264Texts = {"decode failed on cuCtxGetCurrent is failed",
                              "decode failed on not match current context and hold context",
                              "decode failed on not set m_decodedCompleteCallback", "decode failed on input image is null"};
constexpr Texts kH265Texts = {"decode failed on cuCtxGetCurrent", "decode failed: current context does not match held context",
                              "decode failed: decoded_complete_callback_ not set", "decode failed: input image is null"};

// Tests what must hold before the session is touched. Wrong context or no callback reports an
// uninitialized decoder, while an empty image is a parameter error.
int32_t shared_checks(CUcontext held, DecodedImageCallback* callback, const EncodedImage& image, const Texts& texts) {
  CUcontext current = nullptr;
  if (cuCtxGetCurrent(&current) != CUDA_SUCCESS) {
    RTC_LOG(LS_ERROR) << texts.no_current;
    return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
  }
  // The current context belongs to the thread, so a Decode on another thread than Configure fails
  // here unless that thread has set the same context.
  if (current != held) {
    RTC_LOG(LS_ERROR) << texts.other_context;
    return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
  }
  if (!callback) {
    RTC_LOG(LS_ERROR) << texts.no_callback;
    return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
  }
  if (!image.GetEncodedData() || !image.data() || image.size() == 0) {
    RTC_LOG(LS_ERROR) << texts.empty;
    return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
  }
  return WEBRTC_VIDEO_CODEC_OK;
}

ColorSpace color_space_of(const EncodedImage& image, const livekit_ffi::NvdecSignal& signal) {
  // A colour space that came with the image wins over the one written in the bitstream.
  if (image.ColorSpace()) return *image.ColorSpace();
  ColorSpace space;
  space.set_primaries_from_uint8(static_cast<uint8_t>(signal.primaries));
  space.set_transfer_from_uint8(static_cast<uint8_t>(signal.transfer));
  space.set_matrix_from_uint8(static_cast<uint8_t>(signal.matrix));
  space.set_range_from_uint8(static_cast<uint8_t>(signal.full_range ? ColorSpace::RangeID::kFull
                                                                    : ColorSpace::RangeID::kLimited));
  return space;
}

// Converts and hands on every waiting picture. A picture that does not convert is dropped, never
// shown half-made; the result then tells the library to ask for a key frame.
int32_t deliver(livekit_ffi::NvdecSession& session, const EncodedImage& image, DecodedImageCallback* callback,
                VideoFrameBufferPool& pool, absl::optional<uint8_t> qp) {
  // Read after decoding, so it already reflects a sequence header in this image; all pictures
  // delivered by the call share it.
  const ColorSpace space = color_space_of(image, session.signal());
  const int width = session.width();
  const int height = session.luma_height();
  // A device pitch of 0 means packed rows, so the stride is the even width: 1919 visible pixels
  // give 1920.
  const int stride = session.device_pitch() ? session.device_pitch() : width * session.bytes_per_pixel();
  int32_t result = WEBRTC_VIDEO_CODEC_OK;
  while (auto picture = session.next_picture()) {
    auto buffer = pool.CreateI420Buffer(width, height);
    int converted = -1;
    // The size comes from the session, not from the picture. If a 1280x720 picture (1382400 bytes)
    // were still waiting when the session had moved to 1920x1080 (3110400 bytes), this test would
    // drop it instead of reading past its end. A pool with no buffer to give also leaves converted
    // at -1.
    if (buffer && picture->nv12.size() >= static_cast<size_t>(stride) * (height + (height + 1) / 2)) {
      const uint8_t* y = picture->nv12.data();
      converted = libyuv::NV12ToI420(y, stride, y + static_cast<size_t>(stride) * height, stride, buffer->MutableDataY(),
                                     buffer->StrideY(), buffer->MutableDataU(), buffer->StrideU(),
                                     buffer->MutableDataV(), buffer->StrideV(), width, height);
    }
    if (converted != 0) {
      RTC_LOG(LS_WARNING) << "libyuv::NV12ToI420 failed. error:" << converted << "; the picture is dropped";
      // Later pictures are still delivered, but the error stands even if they convert.
      result = WEBRTC_VIDEO_CODEC_ERROR;
      continue;
    }
    // The timestamp travelled through the parser with its packet, so a picture that comes out late
    // keeps its own RTP time.
    VideoFrame frame = VideoFrame::Builder()
                           .set_video_frame_buffer(buffer)
                           .set_timestamp_rtp(static_cast<uint32_t>(picture->timestamp))
                           .set_color_space(space)
                           .build();
    callback->Decoded(frame, absl::nullopt, qp);
  }
  return result;
}

bool configure_checks(const VideoDecoder::Settings& settings, VideoCodecType wanted, const char* wrong_codec,
                      CUcontext context) {
  if (settings.codec_type() != wanted) {
    RTC_LOG(LS_ERROR) << wrong_codec;
    return false;
  }
  if (settings.max_render_resolution().Width() <= 0 || settings.max_render_resolution().Height() <= 0) {
    RTC_LOG(LS_ERROR) << "initialization failed on codec_settings width < 0 or height < 0";
    return false;
  }
  // Comes last, so rejected settings leave the thread's context unchanged; Decode relies on it
  // being set.
  if (const auto r = cuCtxSetCurrent(context); r != CUDA_SUCCESS) {
    RTC_LOG(LS_ERROR) << "initialization failed on cuCtxSetCurrent result" << static_cast<int>(r);
    return false;
  }
  return true;
}

}  // namespace

// On unless the variable is exactly "off". The value is read once per process, so later changes to
// the environment have no effect.
bool nvdec_end_of_picture() {
  static const bool on = [] {
    const char* v = std::getenv("ZORV_NVDEC_END_OF_PICTURE");
    return !(v && std::strcmp(v, "off") == 0);
  }();
  return on;
}

// The end-of-picture flag tells the parser that the packet completes a picture; otherwise it has
// to wait for the next packet to see where the picture ends. The timestamp flag makes it use the
// packet's timestamp.
unsigned nvdec_packet_flags() { return CUVID_PKT_TIMESTAMP | (nvdec_end_of_picture() ? CUVID_PKT_ENDOFPICTURE : 0); }

NvidiaH264DecoderImpl::NvidiaH264DecoderImpl(CUcontext context) : context_(context) {}
NvidiaH264DecoderImpl::~NvidiaH264DecoderImpl() { buffer_pool_.Release(); }

// Replaces an earlier session together with its waiting pictures. A parser that could not be
// created shows up at the first Decode, not here.
bool NvidiaH264DecoderImpl::Configure(const Settings& settings) {
  if (!configure_checks(settings, kVideoCodecH264, "initialization failed on codectype is not kVideoCodecH264", context_))
    return false;
  settings_ = settings;
  decoder_ = std::make_unique<livekit_ffi::NvdecSession>(context_, cudaVideoCodec_H264);
  return true;
}

int32_t NvidiaH264DecoderImpl::Decode(const EncodedImage& image, bool, int64_t) {
  if (const int32_t r = shared_checks(context_, callback_, image, kH264Texts); r != WEBRTC_VIDEO_CODEC_OK) return r;
  if (!decoder_) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
  parser_.ParseBitstream(rtc::ArrayView<const uint8_t>(image.data(), image.size()));
  const auto qp = parser_.GetLastSliceQp();
  const auto sps = parser_.last_sps_size();
  // After the first picture, a missing or different SPS size asks for a new hardware decoder. This
  // must come before decode(), because the sequence callback that reads the request runs inside
  // it.
  if (decoded_once_ && (!sps || sps->first != decoder_->width() || sps->second != decoder_->luma_height()))
    decoder_->reconfigure();
  const auto pictures = decoder_->decode(image.data(), image.size(), nvdec_packet_flags(), image.Timestamp());
  if (!pictures) {
    RTC_LOG(LS_ERROR) << "NVDEC could not decode an H264 picture: " << pictures.error();
    return WEBRTC_VIDEO_CODEC_ERROR;
  }
  // No picture yet is not an error, as the parser may still be holding it.
  if (*pictures == 0) return WEBRTC_VIDEO_CODEC_OK;
  decoded_once_ = true;
  // deliver() reads its input as NV12, which the session reports as 0.
  if (decoder_->output_format() != 0) {
    RTC_LOG(LS_ERROR) << "not supported this format: " << decoder_->output_format();
    return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
  }
  absl::optional<uint8_t> reported;
  // Stays empty when the parser found no slice QP, so that no made-up value reaches the callback.
  if (qp) reported = static_cast<uint8_t>(*qp);
  return deliver(*decoder_, image, callback_, buffer_pool_, reported);
}

// The pointer is kept without ownership, so the callback must outlive its use here; with null,
// Decode stops at its checks.
int32_t NvidiaH264DecoderImpl::RegisterDecodeCompleteCallback(DecodedImageCallback* callback) {
  callback_ = callback;
  return WEBRTC_VIDEO_CODEC_OK;
}

// Empties only the buffer pool; the session and the callback stay in place.
int32_t NvidiaH264DecoderImpl::Release() {
  buffer_pool_.Release();
  return WEBRTC_VIDEO_CODEC_OK;
}

VideoDecoder::DecoderInfo NvidiaH264DecoderImpl::GetDecoderInfo() const {
  DecoderInfo info;
  info.implementation_name = "NVIDIA H264 Decoder";
  info.is_hardware_accelerated = true;
  return info;
}

NvidiaH265DecoderImpl::NvidiaH265DecoderImpl(CUcontext context) : context_(context) {}
NvidiaH265DecoderImpl::~NvidiaH265DecoderImpl() { buffer_pool_.Release(); }

bool NvidiaH265DecoderImpl::Configure(const Settings& settings) {
  if (!configure_checks(settings, kVideoCodecH265, "initialization failed: codec type is not H265", context_))
    return false;
  settings_ = settings;
  decoder_ = std::make_unique<livekit_ffi::NvdecSession>(context_, cudaVideoCodec_HEVC);
  return true;
}

// Drops the parser, the hardware decoder and all waiting pictures. The new parser knows no
// parameter sets or reference pictures, so decoding resumes only with an image that brings them.
void NvidiaH265DecoderImpl::remake() {
  decoder_ = std::make_unique<livekit_ffi::NvdecSession>(context_, cudaVideoCodec_HEVC);
  decoded_once_ = false;
}

int32_t NvidiaH265DecoderImpl::Decode(const EncodedImage& image, bool, int64_t) {
  if (const int32_t r = shared_checks(context_, callback_, image, kH265Texts); r != WEBRTC_VIDEO_CODEC_OK) return r;
  if (!decoder_) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
  const bool key = image._frameType == VideoFrameType::kVideoFrameKey;
  // Only key pictures that state their size are compared; 0 means unknown and leaves the
  // remembered size alone.
  if (key && image._encodedWidth != 0 && image._encodedHeight != 0) {
    // A last_width_ of 0 means no size was seen yet, so the first key picture does not cause a
    // remake. Going from 1280x720 to 1920x1080 does, before the new picture is decoded.
    if (last_width_ != 0 && (image._encodedWidth != last_width_ || image._encodedHeight != last_height_)) {
      RTC_LOG(LS_INFO) << "an H265 stream changed size, " << last_width_ << "x" << last_height_ << " to "
                       << image._encodedWidth << "x" << image._encodedHeight << ": its decoder is made anew";
      remake();
    }
    last_width_ = image._encodedWidth;
    last_height_ = image._encodedHeight;
  }
  int pictures = -1;
  // A key picture can start from nothing, so if it fails or gives no picture it gets a second try
  // in a new session. A delta picture depends on earlier ones, so a retry there would be
  // pointless.
  for (int attempt = 0; attempt < (key ? 2 : 1); ++attempt) {
    if (attempt == 1) remake();
    const auto got = decoder_->decode(image.data(), image.size(), nvdec_packet_flags(), image.Timestamp());
    if (!got) RTC_LOG(LS_ERROR) << "NVDEC could not decode an H265 picture: " << got.error();
    // Failure is -1 and an empty but successful parse is 0; both lead a key picture to its second
    // try, but only -1 ends as an error.
    pictures = got ? *got : -1;
    if (pictures >= 1) break;
  }
  if (pictures < 0) {
    // A failed key picture has already had its new session in the second try; after a failed delta
    // picture it is made here, ready for the next key picture.
    if (!key) remake();
    return WEBRTC_VIDEO_CODEC_ERROR;
  }
  if (pictures == 0) return WEBRTC_VIDEO_CODEC_OK;
  decoded_once_ = true;
  if (decoder_->output_format() != 0) {
    RTC_LOG(LS_ERROR) << "not supported output format: " << decoder_->output_format();
    return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
  }
  // H.265 slices are not parsed here, so no QP is reported.
  return deliver(*decoder_, image, callback_, buffer_pool_, absl::nullopt);
}

int32_t NvidiaH265DecoderImpl::RegisterDecodeCompleteCallback(DecodedImageCallback* callback) {
  callback_ = callback;
  return WEBRTC_VIDEO_CODEC_OK;
}

// As with H.264, decoding can go on afterwards, since the session is kept.
int32_t NvidiaH265DecoderImpl::Release() {
  buffer_pool_.Release();
  return WEBRTC_VIDEO_CODEC_OK;
}

VideoDecoder::DecoderInfo NvidiaH265DecoderImpl::GetDecoderInfo() const {
  DecoderInfo info;
  info.implementation_name = "NVIDIA H265 Decoder";
  info.is_hardware_accelerated = true;
  return info;
}

}  // namespace webrtc
