/*
 * Answers, for a single encoded frame, which codec it carries and when it was captured. A frame
 * that implements FrameDetails is asked first; otherwise the codec comes from a mutex-guarded
 * payload type table and the time from the sent-frame capture records. The resulting MIME string
 * is then mapped to a FrameCodec by its subtype.
 */
#include "protection/frame_details.h"

#include "protection/sent_frame_capture_times.h"

#include <algorithm>
#include <cctype>

namespace livekit_ffi {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

void PayloadCodecTable::Update(const std::vector<webrtc::RtpCodecParameters>& codecs) {
  std::lock_guard lock(mutex_);
  // Merges: payload types absent from `codecs` keep their old entry, and a repeated one takes the
  // last name.
  for (const auto& codec : codecs) mime_by_type_[codec.payload_type] = codec.mime_type();
  generation_.fetch_add(1, std::memory_order_release);
}

void PayloadCodecTable::Set(int payload_type, std::string mime_type) {
  std::lock_guard lock(mutex_);
  mime_by_type_[payload_type] = std::move(mime_type);
  generation_.fetch_add(1, std::memory_order_release);
}

std::optional<std::string> PayloadCodecTable::MimeFor(int payload_type) const {
  std::function<void()> refresher;
  {
    std::lock_guard lock(mutex_);
    auto it = mime_by_type_.find(payload_type);
    if (it != mime_by_type_.end()) return it->second;
    // Copied out so that it runs after the lock is released: a refresher that calls Update or Set
    // would otherwise deadlock on mutex_.
    refresher = refresher_;
  }
  if (refresher) refresher();
  // Even a refresher that fills the table at once helps only the next lookup.
  return std::nullopt;
}

void PayloadCodecTable::SetRefresher(std::function<void()> refresher) {
  std::lock_guard lock(mutex_);
  refresher_ = std::move(refresher);
}

std::string FrameMimeType(const webrtc::TransformableFrameInterface& frame,
                          const PayloadCodecTable* table) {
  if (const auto* details = dynamic_cast<const FrameDetails*>(&frame)) {
    if (std::string mime = details->MimeType(); !mime.empty()) return mime;
  }
  if (table == nullptr) return {};
  return table->MimeFor(frame.GetPayloadType()).value_or(std::string{});
}

std::optional<int64_t> FrameCaptureTimeUs(const webrtc::TransformableFrameInterface& frame) {
  // A FrameDetails answer is final, even when absent.
  if (const auto* details = dynamic_cast<const FrameDetails*>(&frame)) return details->CaptureTimeUs();
  // Frames of the library's senders: the time our encoders recorded for them.
  if (auto pinned = pinned_capture_time(frame.GetSsrc(), frame.GetTimestamp())) return pinned;
  return recorded_capture_time(frame.GetData().data());
}

webrtc::FrameCodec CodecFromMimeType(std::string_view mime_type) {
  // Asked for every frame: compared in place, without a lower-case copy.
  const auto slash = mime_type.find('/');
  // "video/H264" gives "H264"; a string without a slash is taken whole.
  const std::string_view name = slash == std::string_view::npos ? mime_type : mime_type.substr(slash + 1);
  auto is = [&](std::string_view lower) {
    // The size test comes first because std::equal reads as many bytes of `lower` as `name` has.
    return name.size() == lower.size() &&
           std::equal(name.begin(), name.end(), lower.begin(),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  };
  if (is("vp8")) return webrtc::FrameCodec::kVP8;
  if (is("vp9")) return webrtc::FrameCodec::kVP9;
  if (is("av1")) return webrtc::FrameCodec::kAV1;
  if (is("h264")) return webrtc::FrameCodec::kH264;
  if (is("h265") || is("hevc")) return webrtc::FrameCodec::kH265;
  // "video/" or an empty string is unknown, while a named but unlisted codec such as "audio/opus"
  // is kOther.
  if (name.empty()) return webrtc::FrameCodec::kUnknown;
  return webrtc::FrameCodec::kOther;
}

bool IsAv1MimeType(std::string_view mime_type) { return Lower(mime_type).find("av1") != std::string::npos; }

}  // namespace livekit_ffi
