#include "livekit_ffi/rtp_objects.h"

#include "livekit_ffi/media_stream.h"
#include "livekit_ffi/rtc_error.h"
#include "livekit_ffi/rtc_runtime.h"
#include "livekit_ffi/rtp_parameters.h"

namespace livekit_ffi {
namespace {

std::expected<void, std::string> checked(const webrtc::RTCError& error) {
  return error_returning([&] {
    if (!error.ok()) throw_rtc_error(error);
  });
}

}  // namespace

std::shared_ptr<MediaStreamTrack> RtpSender::track() const {
  auto track = object_->track();
  return track ? runtime_->get_or_create_media_stream_track(std::move(track)) : nullptr;
}

RtpParameters RtpSender::get_parameters() const { return to_record(object_->GetParameters()); }

std::expected<void, std::string> RtpSender::set_parameters(const RtpParameters& parameters) const {
  return checked(object_->SetParameters(to_webrtc(parameters)));
}

std::shared_ptr<MediaStreamTrack> RtpReceiver::track() const {
  auto track = object_->track();
  return track ? runtime_->get_or_create_media_stream_track(std::move(track)) : nullptr;
}

std::vector<std::shared_ptr<MediaStream>> RtpReceiver::streams() const {
  std::vector<std::shared_ptr<MediaStream>> out;
  for (auto& stream : object_->streams()) out.push_back(std::make_shared<MediaStream>(runtime_, stream));
  return out;
}

RtpParameters RtpReceiver::get_parameters() const { return to_record(object_->GetParameters()); }

std::optional<std::string> RtpTransceiver::mid() const {
  auto mid = object_->mid();
  return mid ? std::optional<std::string>(*mid) : std::nullopt;
}

std::optional<uint32_t> RtpTransceiver::current_direction() const {
  auto direction = object_->current_direction();
  return direction ? std::optional<uint32_t>(static_cast<uint32_t>(*direction)) : std::nullopt;
}

std::shared_ptr<RtpSender> RtpTransceiver::sender() const {
  return std::make_shared<RtpSender>(runtime_, object_->sender(), peer_connection_);
}

std::shared_ptr<RtpReceiver> RtpTransceiver::receiver() const {
  return std::make_shared<RtpReceiver>(runtime_, object_->receiver(), peer_connection_);
}

std::expected<void, std::string> RtpTransceiver::set_direction(uint32_t direction) const {
  return checked(object_->SetDirectionWithError(static_cast<webrtc::RtpTransceiverDirection>(direction)));
}

std::expected<void, std::string> RtpTransceiver::set_codec_preferences(
    const std::vector<RtpCodecCapability>& codecs) const {
  std::vector<webrtc::RtpCodecCapability> converted;
  for (const auto& c : codecs) converted.push_back(to_webrtc(c));
  return checked(object_->SetCodecPreferences(converted));
}

std::expected<void, std::string> RtpTransceiver::stop_standard() const { return checked(object_->StopStandard()); }

}  // namespace livekit_ffi
