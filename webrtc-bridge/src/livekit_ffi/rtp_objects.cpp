/*
 * Carries out calls on senders, receivers and transceivers by forwarding them to the library
 * object each wrapper holds. Parameters cross through to_record and to_webrtc, and tracks through
 * the runtime's cache. Setters that can fail return the library's error as text by way of
 * checked(). Statistics are asynchronous: the request goes to the peer connection with a collector
 * that owns the caller's context box until the report comes. A transceiver hands its own runtime
 * and peer connection on to the sender and receiver wrappers it makes.
 */
#include "livekit_ffi/rtp_objects.h"

#include <api/stats/rtc_stats_collector_callback.h>
#include <api/stats/rtc_stats_report.h>
#include <rtc_base/logging.h>

#include "video_coding/fixed_video_encoder_selector.h"
#include "video_coding/selector_swaps.h"
#include "livekit_ffi/media_stream.h"
#include "livekit_ffi/rtc_error.h"
#include "livekit_ffi/rtc_runtime.h"
#include "livekit_ffi/rtp_parameters.h"
#include "livekit_ffi/sdp_observers.h"

namespace livekit_ffi {
namespace {

// A failed error is thrown and caught again inside error_returning, so it comes out as the same
// RtcError text as any other failure; an ok one gives an empty success.
std::expected<void, std::string> checked(const webrtc::RTCError& error) {
  return error_returning([&] {
    if (!error.ok()) throw_rtc_error(error);
  });
}

// Delivers one statistics report of a sender or receiver to the engine, moving the context box
// out first so that the engine gets it exactly once; a collector the library drops unused
// releases its box through the box's drop entry.
template <class Box, class Fn, void (*Deliver)(Fn, Box, std::string)>
class RtpStatsCollector : public webrtc::RTCStatsCollectorCallback {
 public:
  RtpStatsCollector(Box ctx, Fn on_stats) : ctx_(std::move(ctx)), on_stats_(on_stats) {}
  void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
    if (!ctx_) return;
    Deliver(on_stats_, std::move(ctx_), rename_stats_keys(report->ToJson()));
  }

 private:
  Box ctx_;
  Fn on_stats_;
};

namespace sender_ffi = webrtc_bridge::rtp_sender::ffi;
namespace receiver_ffi = webrtc_bridge::rtp_receiver::ffi;
using SenderStatsCollector =
    RtpStatsCollector<sender_ffi::SenderContextBox, sender_ffi::OnStats, &sender_ffi::get_stats::on_stats>;
using ReceiverStatsCollector =
    RtpStatsCollector<receiver_ffi::ReceiverContextBox, receiver_ffi::OnStats, &receiver_ffi::get_stats::on_stats>;

}  // namespace

std::shared_ptr<MediaStreamTrack> RtpSender::track() const {
  auto track = object_->track();
  // Going through the cache gives repeated calls the same wrapper for as long as somebody holds
  // it.
  return track ? runtime_->get_or_create_media_stream_track(std::move(track)) : nullptr;
}

RtpParameters RtpSender::get_parameters() const { return to_record(object_->GetParameters()); }

// The transaction_id from the latest get_parameters() has to come back unchanged, since the
// library refuses parameters from a stale read.
std::expected<void, std::string> RtpSender::set_parameters(const RtpParameters& parameters) const {
  return checked(object_->SetParameters(to_webrtc(parameters)));
}

void RtpSender::get_stats(sender_ffi::SenderContextBox ctx, sender_ffi::OnStats on_stats) const {
  peer_connection_->GetStats(object_, rtc::make_ref_counted<SenderStatsCollector>(std::move(ctx), on_stats));
}

void RtpSender::set_video_encoder_backend(uint32_t backend) const {
  if (object_->media_type() != cricket::MEDIA_TYPE_VIDEO) {
    RTC_LOG(LS_WARNING) << "Ignoring video encoder backend preference on non-video sender.";
    return;
  }
  // The selector replaced here is kept until the call has returned: the library frees it before
  // the send stream whose encoder still calls it is recreated.
  SelectorSwapGuard swap(object_.get());
  // Backend 0 leaves this null, and handing null to the library removes the selector set earlier.
  std::unique_ptr<webrtc::VideoEncoderFactory::EncoderSelectorInterface> selector;
  if (backend != 0) selector = std::make_unique<FixedVideoEncoderSelector>(backend, object_.get());
  object_->SetEncoderSelector(std::move(selector));
}

std::shared_ptr<MediaStreamTrack> RtpReceiver::track() const {
  auto track = object_->track();
  return track ? runtime_->get_or_create_media_stream_track(std::move(track)) : nullptr;
}

std::vector<std::shared_ptr<MediaStream>> RtpReceiver::streams() const {
  std::vector<std::shared_ptr<MediaStream>> out;
  // Streams have no cache, so two calls return different wrappers for the same library stream;
  // compare the library objects, not the wrappers.
  for (auto& stream : object_->streams()) out.push_back(std::make_shared<MediaStream>(runtime_, stream));
  return out;
}

RtpParameters RtpReceiver::get_parameters() const { return to_record(object_->GetParameters()); }

void RtpReceiver::get_stats(receiver_ffi::ReceiverContextBox ctx, receiver_ffi::OnStats on_stats) const {
  peer_connection_->GetStats(object_, rtc::make_ref_counted<ReceiverStatsCollector>(std::move(ctx), on_stats));
}

std::string RtpTransceiver::mid() const { return object_->mid().value_or(""); }

// Empty until negotiation has settled a direction. It is not folded into 0, because 0 is itself a
// valid direction.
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

// The number is cast as it stands, so it must be a value of the library's direction enumeration.
std::expected<void, std::string> RtpTransceiver::set_direction(uint32_t direction) const {
  return checked(object_->SetDirectionWithError(static_cast<webrtc::RtpTransceiverDirection>(direction)));
}

std::expected<void, std::string> RtpTransceiver::set_codec_preferences(
    const std::vector<RtpCodecCapability>& codecs) const {
  // The order is kept because the library reads it as the order of preference; an empty list
  // brings back its defaults.
  std::vector<webrtc::RtpCodecCapability> converted;
  for (const auto& c : codecs) converted.push_back(to_webrtc(c));
  return checked(object_->SetCodecPreferences(converted));
}

std::expected<void, std::string> RtpTransceiver::stop_standard() const { return checked(object_->StopStandard()); }

}  // namespace livekit_ffi
