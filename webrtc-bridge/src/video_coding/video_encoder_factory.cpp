/*
 * Chooses a video encoder for a format, which may name the wanted backend in an extra parameter.
 * The public factory checks that the codec is listed and wraps the internal factory in WebRTC's
 * simulcast adapter; the adapter then calls the internal factory for the actual encoders, from the
 * built-in ones or the registered backends. Unless pass-through was asked for, a guard goes around
 * the adapter. It drops frames that are already encoded and carries capture times from the
 * incoming frames over to the encoded images.
 */
#include "video_coding/video_encoder_factory.h"

#include <media/engine/internal_encoder_factory.h>
#include <media/engine/simulcast_encoder_adapter.h>
#include <modules/video_coding/include/video_error_codes.h>
#include <rtc_base/logging.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <cstring>

#include "protection/sent_frame_capture_times.h"
#include "video_coding/encoded_video_frame_buffer.h"
#include "video_coding/passthrough_video_encoder.h"

namespace livekit_ffi {
namespace {

// The casts keep bytes above 127 from reaching tolower as negative values, for which its behaviour
// is undefined.
bool equal_ignoring_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// A request for hardware is met by any of the hardware backends, but not the other way round: a
// request for nvenc is not met by one registered as plain hardware. Pre-encoded never counts as
// hardware.
bool qualifies(VideoEncoderBackend registered, VideoEncoderBackend requested) {
  if (registered == requested) return true;
  return requested == VideoEncoderBackend::kHardware &&
         (registered == VideoEncoderBackend::kHardware || registered == VideoEncoderBackend::kNvenc ||
          registered == VideoEncoderBackend::kVaapi || registered == VideoEncoderBackend::kVideoToolbox);
}

// Pass-through does not encode, so the codec name is enough for it and H265 matches HEVC. Real
// encoders must agree on the codec's parameters as well.
bool matches(VideoEncoderBackend registered, const webrtc::SdpVideoFormat& supported,
             const webrtc::SdpVideoFormat& wanted) {
  if (registered == VideoEncoderBackend::kPreencoded) return same_codec_name(supported.name, wanted.name);
  return supported.IsSameCodec(wanted);
}

// Only writes to the log; the choice of encoder does not depend on this variable. An empty value
// is reported as invalid, while an unset one is silent.
void check_preferred_hardware_encoder() {
  const char* value = std::getenv("LIVEKIT_PREFERRED_HW_ENCODER");
  if (!value) return;
  const std::string v = value;
  if (v == "nvenc") {
    RTC_LOG(LS_WARNING) << "LIVEKIT_PREFERRED_HW_ENCODER=nvenc requested, but NVENC support is not compiled in; "
                           "falling back to other encoders.";
  } else if (v == "vaapi") {
    RTC_LOG(LS_WARNING) << "LIVEKIT_PREFERRED_HW_ENCODER=vaapi requested, but VAAPI support is not compiled in; "
                           "falling back to other encoders.";
  } else {
    RTC_LOG(LS_WARNING) << "Ignoring invalid LIVEKIT_PREFERRED_HW_ENCODER=\"" << v
                        << "\"; expected \"nvenc\" or \"vaapi\".";
  }
}

}  // namespace

// The numbers must stay in step with VideoEncoderBackend, because callers cast between the two.
// Zero and any number outside 1..6 give auto.
std::string video_encoder_backend_name(int32_t backend) {
  switch (backend) {
    case 1: return "software";
    case 2: return "hardware";
    case 3: return "nvenc";
    case 4: return "vaapi";
    case 5: return "videotoolbox";
    case 6: return "preencoded";
    default: return "auto";
  }
}

// Compares exactly, including case, with the six names. The value auto or an unknown one gives
// nullopt, just like a missing parameter, so the caller cannot tell them apart.
std::optional<VideoEncoderBackend> parse_video_encoder_backend(const webrtc::SdpVideoFormat& format) {
  const auto it = format.parameters.find(kVideoEncoderBackendParameter);
  if (it == format.parameters.end()) return std::nullopt;
  for (int32_t b = 1; b <= 6; ++b)
    if (it->second == video_encoder_backend_name(b)) return static_cast<VideoEncoderBackend>(b);
  return std::nullopt;
}

webrtc::SdpVideoFormat strip_backend_parameter(const webrtc::SdpVideoFormat& format) {
  webrtc::SdpVideoFormat copy = format;
  copy.parameters.erase(kVideoEncoderBackendParameter);
  return copy;
}

webrtc::SdpVideoFormat tag_backend_parameter(const webrtc::SdpVideoFormat& format, VideoEncoderBackend backend) {
  webrtc::SdpVideoFormat copy = format;
  copy.parameters[kVideoEncoderBackendParameter] = video_encoder_backend_name(static_cast<int32_t>(backend));
  return copy;
}

bool is_h265_name(const std::string& name) { return equal_ignoring_case(name, "H265") || equal_ignoring_case(name, "HEVC"); }

bool same_codec_name(const std::string& a, const std::string& b) {
  return equal_ignoring_case(a, b) || (is_h265_name(a) && is_h265_name(b));
}

// Prefers the first entry that is the same codec and otherwise takes the first with the same name.
// An H264 request with an unlisted profile thus gets the first H264 entry. H265 and HEVC are
// different names here, unlike in same_codec_name.
std::optional<webrtc::SdpVideoFormat> fuzzy_match_video_format(const std::vector<webrtc::SdpVideoFormat>& formats,
                                                               const webrtc::SdpVideoFormat& wanted) {
  const webrtc::SdpVideoFormat* by_name = nullptr;
  for (const auto& f : formats) {
    if (!equal_ignoring_case(f.name, wanted.name)) continue;
    if (f.IsSameCodec(wanted)) return f;
    if (!by_name) by_name = &f;
  }
  if (by_name) return *by_name;
  return std::nullopt;
}

// Auto, software and pre-encoded. The list is fixed, so it has to be kept in step with what
// InternalFactory registers.
std::vector<uint32_t> available_video_encoder_backends() { return {0, 1, 6}; }

// The sending packet trailer looks a frame's metadata up by its capture time, which software
// encoders here do not carry into their encoded images: the guard remembers it per RTP timestamp
// when the frame goes in and records it for the encoded payload when the image comes out.
class EncodedFrameGuardEncoder::CaptureTimeRecorder : public webrtc::EncodedImageCallback {
 public:
  explicit CaptureTimeRecorder(webrtc::EncodedImageCallback* next) : next_(next) {}

  // Keeps the last 64 frames, so frames the encoder drops without an image cannot pile up; the
  // 65th pushes out the oldest.
  void remember(uint32_t rtp_timestamp, int64_t capture_time_us) {
    std::lock_guard lock(mutex_);
    if (pending_.size() >= kPending) pending_.pop_front();
    pending_.emplace_back(rtp_timestamp, capture_time_us);
  }

  // Searches from the newest entry, so the later frame wins if an RTP timestamp repeats. A match
  // stays in the queue, because one frame may yield several images, as with simulcast. The next
  // callback is called after the lock is released.
  Result OnEncodedImage(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo* info) override {
    if (auto data = image.GetEncodedData()) {
      std::optional<int64_t> capture_us;
      {
        std::lock_guard lock(mutex_);
        for (auto it = pending_.rbegin(); it != pending_.rend(); ++it)
          if (it->first == image.Timestamp()) {
            capture_us = it->second;
            break;
          }
      }
      // Without a match the image's own time is used, turned from milliseconds into microseconds:
      // 1234 becomes 1234000. Zero or less counts as not set, and then nothing is recorded.
      if (!capture_us && image.capture_time_ms_ > 0) capture_us = image.capture_time_ms_ * 1000;
      if (capture_us) record_capture_time(data->data(), *capture_us);
    }
    return next_->OnEncodedImage(image, info);
  }
  void OnDroppedFrame(DropReason reason) override { next_->OnDroppedFrame(reason); }

 private:
  static constexpr size_t kPending = 64;
  webrtc::EncodedImageCallback* next_;
  std::mutex mutex_;
  std::deque<std::pair<uint32_t, int64_t>> pending_;
};

EncodedFrameGuardEncoder::EncodedFrameGuardEncoder(std::unique_ptr<webrtc::VideoEncoder> inner)
    : inner_(std::move(inner)) {}
EncodedFrameGuardEncoder::~EncodedFrameGuardEncoder() = default;

void EncodedFrameGuardEncoder::SetFecControllerOverride(webrtc::FecControllerOverride* o) {
  inner_->SetFecControllerOverride(o);
}
int32_t EncodedFrameGuardEncoder::InitEncode(const webrtc::VideoCodec* codec_settings, const Settings& settings) {
  return inner_->InitEncode(codec_settings, settings);
}
int32_t EncodedFrameGuardEncoder::RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) {
  // The inner encoder is given the new recorder before the old one is destroyed, so it is not left
  // with a pointer to a freed object. A null callback is passed on as null and leaves no recorder.
  auto recorder = callback ? std::make_unique<CaptureTimeRecorder>(callback) : nullptr;
  const int32_t result = inner_->RegisterEncodeCompleteCallback(recorder.get());
  recorder_ = std::move(recorder);
  return result;
}
int32_t EncodedFrameGuardEncoder::Release() { return inner_->Release(); }

int32_t EncodedFrameGuardEncoder::Encode(const webrtc::VideoFrame& frame,
                                         const std::vector<webrtc::VideoFrameType>* frame_types) {
  // An ordinary encoder cannot take encoded bytes as a picture, so the frame is dropped, with OK
  // so that the library sees no encoder failure. The static flag limits the warning to one per
  // process, not one per encoder.
  if (livekit::as_encoded_video_frame_buffer(frame.video_frame_buffer())) {
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true)) {
      RTC_LOG(LS_WARNING) << "Dropping pre-encoded access unit sent to a non pass-through encoder; waiting for the "
                             "sender to switch onto the pass-through backend";
    }
    return WEBRTC_VIDEO_CODEC_OK;
  }
  // This has to come before Encode, since the encoder may deliver the image from within that call.
  if (recorder_) recorder_->remember(frame.timestamp(), frame.timestamp_us());
  return inner_->Encode(frame, frame_types);
}
void EncodedFrameGuardEncoder::SetRates(const RateControlParameters& parameters) { inner_->SetRates(parameters); }
void EncodedFrameGuardEncoder::OnPacketLossRateUpdate(float rate) { inner_->OnPacketLossRateUpdate(rate); }
void EncodedFrameGuardEncoder::OnRttUpdate(int64_t rtt_ms) { inner_->OnRttUpdate(rtt_ms); }
void EncodedFrameGuardEncoder::OnLossNotification(const LossNotification& n) { inner_->OnLossNotification(n); }
webrtc::VideoEncoder::EncoderInfo EncodedFrameGuardEncoder::GetEncoderInfo() const { return inner_->GetEncoderInfo(); }

VideoEncoderFactory::InternalFactory::InternalFactory() {
  factories_.emplace_back(VideoEncoderBackend::kPreencoded, std::make_unique<PassthroughVideoEncoderFactory>());
  check_preferred_hardware_encoder();
}

VideoEncoderFactory::InternalFactory::~InternalFactory() = default;

std::vector<webrtc::SdpVideoFormat> VideoEncoderFactory::InternalFactory::GetSupportedFormats() const {
  auto formats = webrtc::InternalEncoderFactory().GetSupportedFormats();
  for (const auto& [backend, factory] : factories_) {
    if (backend == VideoEncoderBackend::kPreencoded) continue;
    for (auto& f : factory->GetSupportedFormats()) formats.push_back(std::move(f));
  }
  // The first n formats come from real encoders; whatever follows was added by the loop below.
  // Keeping the two apart lets it tell a codec that can really be encoded from one that only
  // pass-through offers.
  const size_t n = formats.size();
  for (const auto& [backend, factory] : factories_) {
    if (backend != VideoEncoderBackend::kPreencoded) continue;
    for (const auto& p : factory->GetSupportedFormats()) {
      bool real = false;
      for (size_t i = 0; i < n && !real; ++i) real = same_codec_name(formats[i].name, p.name);
      bool added_here = false;
      for (size_t i = n; i < formats.size() && !added_here; ++i) added_here = same_codec_name(formats[i].name, p.name);
      // An exact repeat of a listed format would get a payload type of its own in the offer:
      // this library then gives two codecs one number and the description is refused.
      const bool repeat = std::any_of(formats.begin(), formats.end(), [&](const webrtc::SdpVideoFormat& f) {
        return f.name == p.name && f.parameters == p.parameters;
      });
      if (repeat) continue;
      // A pass-through format is added if a real encoder has the same codec, or for H265 even
      // without one. If no real encoder has H.265, the H265 entry goes in and the HEVC entry after
      // it does not.
      if (real || (p.name == "H265" && !added_here)) formats.push_back(p);
    }
  }
  return formats;
}

// Each entry carries its backend as a parameter, and a specific hardware backend is listed a
// second time as plain hardware so that either request finds it. Pass-through appears only for
// H265, and only if nothing before it offers that codec under either name.
std::vector<webrtc::SdpVideoFormat> VideoEncoderFactory::InternalFactory::GetImplementations() const {
  std::vector<webrtc::SdpVideoFormat> list;
  for (const auto& [backend, factory] : factories_) {
    if (backend == VideoEncoderBackend::kPreencoded) continue;
    for (const auto& f : factory->GetImplementations()) {
      list.push_back(tag_backend_parameter(f, backend));
      if (backend == VideoEncoderBackend::kNvenc || backend == VideoEncoderBackend::kVaapi ||
          backend == VideoEncoderBackend::kVideoToolbox)
        list.push_back(tag_backend_parameter(f, VideoEncoderBackend::kHardware));
    }
  }
  for (const auto& f : webrtc::InternalEncoderFactory().GetSupportedFormats())
    list.push_back(tag_backend_parameter(f, VideoEncoderBackend::kSoftware));
  for (const auto& [backend, factory] : factories_) {
    if (backend != VideoEncoderBackend::kPreencoded) continue;
    for (const auto& p : factory->GetImplementations()) {
      if (p.name != "H265") continue;
      bool present = false;
      for (const auto& f : list) present = present || same_codec_name(f.name, p.name);
      if (!present) list.push_back(tag_backend_parameter(p, VideoEncoderBackend::kPreencoded));
    }
  }
  return list;
}

// Tries the requested backend first, but a miss there is not yet a refusal: the built-in encoders,
// the other registered backends and the H.265 names follow, as CreateVideoEncoder falls back too.
// The scalability mode is put only to the built-in factory. If nothing matches, its negative
// answer is returned, or a plain no when it had no such format.
webrtc::VideoEncoderFactory::CodecSupport VideoEncoderFactory::InternalFactory::QueryCodecSupport(
    const webrtc::SdpVideoFormat& format, absl::optional<std::string> scalability_mode) const {
  const auto b = parse_video_encoder_backend(format);
  const auto s = strip_backend_parameter(format);
  webrtc::InternalEncoderFactory builtin;
  const auto m = fuzzy_match_video_format(builtin.GetSupportedFormats(), s);
  if (b == VideoEncoderBackend::kSoftware && m) {
    const auto answer = builtin.QueryCodecSupport(*m, scalability_mode);
    if (answer.is_supported) return answer;
  }
  if (b && *b != VideoEncoderBackend::kSoftware) {
    for (const auto& [backend, factory] : factories_) {
      if (!qualifies(backend, *b)) continue;
      for (const auto& f : factory->GetSupportedFormats())
        if (matches(backend, f, s)) return {true, true};
    }
  }
  std::optional<CodecSupport> builtin_answer;
  if (m) {
    builtin_answer = builtin.QueryCodecSupport(*m, scalability_mode);
    if (builtin_answer->is_supported) return *builtin_answer;
  }
  for (const auto& [backend, factory] : factories_) {
    if (backend == VideoEncoderBackend::kPreencoded) continue;
    for (const auto& f : factory->GetSupportedFormats())
      if (s.IsSameCodec(f)) return {true, true};
  }
  if (is_h265_name(s.name)) return {true, true};
  return builtin_answer.value_or(CodecSupport{false, false});
}

// The backend parameter is used for the choice and stripped before a format is compared or passed
// on. A backend that yields no encoder leads to a warning and then to the general search:
// registered real encoders, then the built-in ones, then pass-through for H.265.
std::unique_ptr<webrtc::VideoEncoder> VideoEncoderFactory::InternalFactory::CreateVideoEncoder(
    const webrtc::SdpVideoFormat& format) {
  const auto b = parse_video_encoder_backend(format);
  const auto s = strip_backend_parameter(format);
  webrtc::InternalEncoderFactory builtin;
  const auto builtin_formats = builtin.GetSupportedFormats();

  if (b == VideoEncoderBackend::kSoftware) {
    if (const auto m = fuzzy_match_video_format(builtin_formats, s))
      if (auto encoder = builtin.CreateVideoEncoder(*m)) return encoder;
  } else if (b) {
    for (const auto& [backend, factory] : factories_) {
      if (!qualifies(backend, *b)) continue;
      for (const auto& f : factory->GetSupportedFormats()) {
        if (!matches(backend, f, s)) continue;
        if (auto encoder = factory->CreateVideoEncoder(s)) return encoder;
      }
    }
    // The frames of such a stream are already encoded, so a real encoder could do nothing with
    // them. This is the one backend request that fails instead of falling back.
    if (b == VideoEncoderBackend::kPreencoded) {
      RTC_LOG(LS_ERROR) << "Pre-encoded pass-through encoder is unavailable for " << s.name
                        << "; refusing to fall back to a real encoder.";
      return nullptr;
    }
  }
  if (b) {
    RTC_LOG(LS_WARNING) << "Requested video encoder backend " << video_encoder_backend_name(static_cast<int32_t>(*b))
                        << " is unavailable for " << s.name << "; falling back to another compatible encoder.";
  }
  for (const auto& [backend, factory] : factories_) {
    if (backend == VideoEncoderBackend::kPreencoded) continue;
    for (const auto& f : factory->GetSupportedFormats())
      if (f.IsSameCodec(s)) return factory->CreateVideoEncoder(s);
  }
  if (const auto m = fuzzy_match_video_format(builtin_formats, s)) return builtin.CreateVideoEncoder(*m);
  if (is_h265_name(s.name)) {
    for (const auto& [backend, factory] : factories_)
      if (backend == VideoEncoderBackend::kPreencoded) return factory->CreateVideoEncoder(s);
  }
  RTC_LOG(LS_ERROR) << "No VideoEncoder found for " << s.name;
  return nullptr;
}

VideoEncoderFactory::VideoEncoderFactory() : internal_(std::make_unique<InternalFactory>()) {}

std::vector<webrtc::SdpVideoFormat> VideoEncoderFactory::GetSupportedFormats() const {
  return internal_->GetSupportedFormats();
}
std::vector<webrtc::SdpVideoFormat> VideoEncoderFactory::GetImplementations() const {
  return internal_->GetImplementations();
}
webrtc::VideoEncoderFactory::CodecSupport VideoEncoderFactory::QueryCodecSupport(
    const webrtc::SdpVideoFormat& format, absl::optional<std::string> scalability_mode) const {
  return internal_->QueryCodecSupport(format, std::move(scalability_mode));
}

// Only codecs in the internal list are accepted, so an unknown one gets null before an adapter is
// built. The adapter holds a plain pointer to internal_, which means this factory must outlive the
// encoders it hands out.
std::unique_ptr<webrtc::VideoEncoder> VideoEncoderFactory::CreateVideoEncoder(const webrtc::SdpVideoFormat& format) {
  bool known = false;
  for (const auto& f : internal_->GetSupportedFormats()) known = known || f.IsSameCodec(format);
  if (!known) return nullptr;
  auto adapter = std::make_unique<webrtc::SimulcastEncoderAdapter>(internal_.get(), nullptr, format);
  // The guard would drop the very frames that pass-through is there to send, so here the adapter
  // is returned without it.
  if (parse_video_encoder_backend(format) == VideoEncoderBackend::kPreencoded) return adapter;
  return std::make_unique<EncodedFrameGuardEncoder>(std::move(adapter));
}

}  // namespace livekit_ffi
