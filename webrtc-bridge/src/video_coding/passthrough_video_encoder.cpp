/*
 * Lets pictures that are already encoded pass through WebRTC's encoder interface. The factory
 * matches formats by codec type and creates the encoder; InitEncode then resets the stream state,
 * and a callback has to be registered before Encode can turn each buffer into an EncodedImage with
 * the codec fields the packetizer needs. SetRates only stores its target under a mutex, and the
 * next Encode passes it to the capture side through that frame's buffer. Sequence numbers on the
 * buffers show when pictures were lost, and a key picture ends the wait that follows.
 */
#include "video_coding/passthrough_video_encoder.h"

#include <api/video/encoded_image.h>
#include <api/video_codecs/scalability_mode.h>
#include <modules/video_coding/include/video_codec_interface.h>
#include <modules/video_coding/include/video_error_codes.h>
#include <rtc_base/logging.h>

#include <cstdlib>
#include <cstring>

#include "protection/sent_frame_capture_times.h"
#include "video_coding/encoded_video_frame_buffer.h"

namespace livekit_ffi {

webrtc::VideoCodecType codec_type_from_name(const std::string& name) {
  if (name == "H264") return webrtc::kVideoCodecH264;
  if (name == "H265" || name == "HEVC") return webrtc::kVideoCodecH265;
  if (name == "VP8") return webrtc::kVideoCodecVP8;
  if (name == "VP9") return webrtc::kVideoCodecVP9;
  if (name == "AV1") return webrtc::kVideoCodecAV1;
  return webrtc::kVideoCodecGeneric;
}

std::optional<webrtc::VideoCodecType> codec_type_from_number(int32_t codec) {
  switch (codec) {
    case 0: return webrtc::kVideoCodecH264;
    case 1: return webrtc::kVideoCodecH265;
    case 2: return webrtc::kVideoCodecVP8;
    case 3: return webrtc::kVideoCodecVP9;
    case 4: return webrtc::kVideoCodecAV1;
    default: return std::nullopt;
  }
}

// The variable is read on the first call and the answer then holds for the life of the process.
// Only the exact value off disables the check; unset, empty or OFF leaves it on.
bool passthrough_gaps_enabled() {
  static const bool enabled = [] {
    const char* value = std::getenv("ZORV_ENCODED_GAPS");
    return !(value && std::strcmp(value, "off") == 0);
  }();
  return enabled;
}

PassthroughVideoEncoderFactory::PassthroughVideoEncoderFactory() {
  formats_.emplace_back("VP8");
  formats_.emplace_back("VP9", webrtc::SdpVideoFormat::Parameters{{"profile-id", "0"}});
  formats_.emplace_back("AV1", webrtc::SdpVideoFormat::Parameters{{"profile", "0"}, {"level-idx", "5"}, {"tier", "0"}},
                        absl::InlinedVector<webrtc::ScalabilityMode, webrtc::kScalabilityModeCount>{
                            webrtc::ScalabilityMode::kL1T1});
  formats_.emplace_back("H264", webrtc::SdpVideoFormat::Parameters{{"profile-level-id", "42e01f"},
                                                                   {"level-asymmetry-allowed", "1"},
                                                                   {"packetization-mode", "1"}});
  formats_.emplace_back("H265");
  formats_.emplace_back("HEVC");
}

// The first listed format of the same type decides, without a look at its parameters. AV1 with
// another scalability mode, such as L1T2, is refused; for the other codecs the mode is ignored.
webrtc::VideoEncoderFactory::CodecSupport PassthroughVideoEncoderFactory::QueryCodecSupport(
    const webrtc::SdpVideoFormat& format, absl::optional<std::string> scalability_mode) const {
  const auto type = codec_type_from_name(format.name);
  for (const auto& f : formats_) {
    if (codec_type_from_name(f.name) != type || type == webrtc::kVideoCodecGeneric) continue;
    if (type == webrtc::kVideoCodecAV1 && scalability_mode && *scalability_mode != "L1T1") return {false, false};
    return {true, true};
  }
  return {false, false};
}

// Only the codec type has to match, not the profile or other parameters. Unknown names are turned
// away first because they all share the generic type.
std::unique_ptr<webrtc::VideoEncoder> PassthroughVideoEncoderFactory::CreateVideoEncoder(
    const webrtc::SdpVideoFormat& format) {
  const auto type = codec_type_from_name(format.name);
  if (type == webrtc::kVideoCodecGeneric) return nullptr;
  for (const auto& f : formats_)
    if (codec_type_from_name(f.name) == type) return std::make_unique<PassthroughVideoEncoder>(format);
  return nullptr;
}

// The type is read from format_, since the parameter has been moved from by then. This relies on
// format_ being declared before codec_type_ in the class.
PassthroughVideoEncoder::PassthroughVideoEncoder(webrtc::SdpVideoFormat format)
    : format_(std::move(format)), codec_type_(codec_type_from_name(format_.name)) {}

// Refuses null or mismatching settings before it changes any state. The resets keep an earlier
// stream's sequence number from counting as a gap, and its AV1 header from being put in front of
// new pictures.
int32_t PassthroughVideoEncoder::InitEncode(const webrtc::VideoCodec* codec_settings, const Settings&) {
  if (!codec_settings || codec_settings->codecType != codec_type_) return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
  codec_settings_ = *codec_settings;
  last_sequence_ = 0;
  holding_back_ = false;
  av1_sequence_header_.clear();
  structure_ = std::make_unique<webrtc::ScalableVideoControllerNoLayering>();
  if (codec_type_ == webrtc::kVideoCodecAV1 && !codec_settings_.GetScalabilityMode())
    codec_settings_.SetScalabilityMode(webrtc::ScalabilityMode::kL1T1);
  return WEBRTC_VIDEO_CODEC_OK;
}

int32_t PassthroughVideoEncoder::RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) {
  callback_ = callback;
  return WEBRTC_VIDEO_CODEC_OK;
}

int32_t PassthroughVideoEncoder::Release() {
  callback_ = nullptr;
  return WEBRTC_VIDEO_CODEC_OK;
}

// Only the latest target is kept: two calls between frames leave one update, which the next Encode
// takes and marks as passed on.
void PassthroughVideoEncoder::SetRates(const RateControlParameters& parameters) {
  std::lock_guard lock(rate_mutex_);
  rate_ = {true, parameters.bitrate.get_sum_bps(), parameters.framerate_fps};
  rate_pending_ = true;
}

int32_t PassthroughVideoEncoder::Encode(const webrtc::VideoFrame& frame,
                                        const std::vector<webrtc::VideoFrameType>* frame_types) {
  if (!callback_) {
    RTC_LOG(LS_ERROR) << "PassthroughVideoEncoder callback is not registered";
    return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
  }
  auto buffer_ref = frame.video_frame_buffer();
  auto* buffer = livekit::as_encoded_video_frame_buffer(buffer_ref);
  if (!buffer) {
    RTC_LOG(LS_ERROR) << "PassthroughVideoEncoder received a non-encoded frame buffer";
    return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
  }
  // A number outside the known range gives nullopt, which equals no codec type, so it is refused
  // here as well.
  if (codec_type_from_number(buffer->codec()) != codec_type_) {
    RTC_LOG(LS_ERROR) << "PassthroughVideoEncoder frame codec does not match sender codec";
    return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
  }

  RateRecord rate;
  bool pending = false;
  {
    // Value and flag are taken in one locked step, so a rate set meanwhile is either in this copy
    // or stays pending for the next frame. The buffer is called after the lock is released.
    std::lock_guard lock(rate_mutex_);
    rate = rate_;
    pending = std::exchange(rate_pending_, false);
  }
  if (pending) buffer->set_rate_control(rate.bitrate_bps, rate.framerate);

  const bool key = buffer->frame_kind() == livekit::kEncodedKeyFrame;
  // Delivery is reported before the gap check, so a picture that is then held back still counts
  // for the capture side's pacing.
  buffer->mark_delivered();

  if (const uint64_t s = buffer->sequence(); s != 0) {
    // With 5 as the last number, 8 gives a gap of 8 - 5 - 1 = 2 and 6 gives 0. The first numbered
    // picture and a number that does not rise also give 0.
    const uint64_t gap = (last_sequence_ != 0 && s > last_sequence_ + 1) ? s - last_sequence_ - 1 : 0;
    last_sequence_ = s;
    if (key) {
      holding_back_ = false;
    } else if ((gap != 0 || holding_back_) && passthrough_gaps_enabled()) {
      if (!holding_back_) {
        RTC_LOG(LS_WARNING) << "PassthroughVideoEncoder: " << gap
                            << " encoded picture(s) never got here; the ones after are held back until a whole picture";
        holding_back_ = true;
      }
      // Each held picture repeats the request, and OK is returned so that the library does not
      // take the holding back for an encoder failure.
      buffer->request_key_frame();
      return WEBRTC_VIDEO_CODEC_OK;
    }
  }

  // A key picture already meets the library's request, so the capture side is asked only on a
  // delta, which is itself still sent.
  if (frame_types && !key) {
    for (auto type : *frame_types) {
      if (type == webrtc::VideoFrameType::kVideoFrameKey) {
        buffer->request_key_frame();
        break;
      }
    }
  }

  const auto& data = buffer->data();
  if (!data || data->size() == 0) {
    RTC_LOG(LS_ERROR) << "PassthroughVideoEncoder received an empty frame";
    return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
  }

  rtc::scoped_refptr<webrtc::EncodedImageBufferInterface> payload = data;
  if (codec_type_ == webrtc::kVideoCodecAV1) {
    Av1Bytes unit(data->data(), data->data() + data->size());
    normalize_av1_access_unit(unit);
    Av1Bytes header;
    // The latest sequence header is remembered. A key picture without one gets the remembered
    // header in front, because a decoder cannot start without it; a delta picture without one is
    // left as it is.
    if (extract_av1_sequence_header(unit.data(), unit.size(), header)) {
      av1_sequence_header_ = std::move(header);
    } else if (key && !av1_sequence_header_.empty()) {
      prepend_av1_sequence_header(unit, av1_sequence_header_);
    }
    if (!av1_has_obus(unit)) {
      RTC_LOG(LS_ERROR) << "PassthroughVideoEncoder received an AV1 frame that WebRTC cannot packetize";
      return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
    }
    payload = webrtc::EncodedImageBuffer::Create(unit.data(), unit.size());
  }

  webrtc::EncodedImage image;
  image._encodedWidth = static_cast<uint32_t>(buffer->width());
  image._encodedHeight = static_cast<uint32_t>(buffer->height());
  image.SetTimestamp(frame.timestamp());
  image.ntp_time_ms_ = frame.ntp_time_ms();
  image.capture_time_ms_ = frame.render_time_ms();
  image.rotation_ = frame.rotation();
  if (frame.color_space()) image.SetColorSpace(*frame.color_space());
  image._frameType = key ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta;
  image.SetEncodedData(payload);
  image.qp_ = -1;
  // The sending packet trailer finds the frame's metadata by its capture time.
  record_capture_time(payload->data(), frame.timestamp_us());

  webrtc::CodecSpecificInfo info;
  fill_codec_specific_info(info, key, buffer->width(), buffer->height());

  const auto result = callback_->OnEncodedImage(image, &info);
  if (result.error != webrtc::EncodedImageCallback::Result::OK) {
    RTC_LOG(LS_ERROR) << "PassthroughVideoEncoder callback failed " << static_cast<int>(result.error);
    return WEBRTC_VIDEO_CODEC_ERROR;
  }
  return WEBRTC_VIDEO_CODEC_OK;
}

// The layer fields describe a single spatial and temporal layer. AV1 has no codec-specific part
// here and gets generic frame info from the controller instead.
void PassthroughVideoEncoder::fill_codec_specific_info(webrtc::CodecSpecificInfo& info, bool key, int width,
                                                       int height) {
  info.codecType = codec_type_;
  info.end_of_picture = true;
  switch (codec_type_) {
    case webrtc::kVideoCodecVP8: {
      auto& vp8 = info.codecSpecific.VP8;
      vp8.nonReference = false;
      vp8.temporalIdx = 0;
      vp8.layerSync = false;
      vp8.keyIdx = -1;
      break;
    }
    // The picture group holds one frame that refers to the picture just before it, hence the
    // differences of 1. A key picture refers to none and carries the resolution along.
    case webrtc::kVideoCodecVP9: {
      auto& vp9 = info.codecSpecific.VP9;
      vp9.first_frame_in_picture = true;
      vp9.inter_pic_predicted = !key;
      vp9.flexible_mode = false;
      vp9.ss_data_available = key;
      vp9.non_ref_for_inter_layer_pred = false;
      vp9.temporal_idx = 0;
      vp9.temporal_up_switch = true;
      vp9.inter_layer_predicted = false;
      vp9.gof_idx = 0;
      vp9.num_spatial_layers = 1;
      vp9.first_active_layer = 0;
      vp9.spatial_layer_resolution_present = key;
      vp9.width[0] = static_cast<uint16_t>(width);
      vp9.height[0] = static_cast<uint16_t>(height);
      vp9.gof.num_frames_in_gof = 1;
      vp9.gof.temporal_idx[0] = 0;
      vp9.gof.temporal_up_switch[0] = true;
      vp9.gof.num_ref_pics[0] = 1;
      vp9.gof.pid_diff[0][0] = 1;
      vp9.num_ref_pics = key ? 0 : 1;
      vp9.p_diff[0] = 1;
      break;
    }
    case webrtc::kVideoCodecH264: {
      auto& h264 = info.codecSpecific.H264;
      h264.packetization_mode = webrtc::H264PacketizationMode::NonInterleaved;
      h264.temporal_idx = 0;
      h264.base_layer_sync = false;
      h264.idr_frame = false;
      break;
    }
    case webrtc::kVideoCodecH265:
      info.codecSpecific.H265.packetization_mode = webrtc::H265PacketizationMode::NonInterleaved;
      info.codecSpecific.H265.idr_frame = key;
      break;
    case webrtc::kVideoCodecAV1: {
      // The controller keeps dependency state between calls, so it must see just the pictures that
      // go out, in order. Held pictures never get here, as Encode has returned by then.
      const auto configs = structure_->NextFrameConfig(key);
      if (!configs.empty()) {
        info.generic_frame_info = structure_->OnEncodeDone(configs.front());
        if (configs.front().IsKeyframe()) info.template_structure = structure_->DependencyStructure();
      }
      break;
    }
    default:
      break;
  }
}

// Native handle support lets the encoded buffers arrive without conversion to raw pixels. Scaling
// is off because a finished picture cannot be resized here.
webrtc::VideoEncoder::EncoderInfo PassthroughVideoEncoder::GetEncoderInfo() const {
  EncoderInfo info;
  info.scaling_settings = ScalingSettings(ScalingSettings::kOff);
  info.supports_native_handle = true;
  info.implementation_name = "LiveKit pre-encoded passthrough";
  info.has_trusted_rate_controller = true;
  info.is_hardware_accelerated = false;
  info.preferred_pixel_formats = {webrtc::VideoFrameBuffer::Type::kNative};
  return info;
}

}  // namespace livekit_ffi
