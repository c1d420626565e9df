/*
 * Connects a frame transformer to an RTP sender or receiver and offers a handle for feeding it
 * metadata, reading metadata back and setting timing observers. The two factory functions build
 * the parts in order: a codec source, a payload table filled from it, a transformer using that
 * table, and the handler that holds them. Most calls on the handler pass straight to the
 * transformer, while lookup_frame_metadata also keeps part of its result in the handler. The table
 * can ask for a refresh later, which runs on the signaling thread for as long as the handler keeps
 * the codec source alive.
 */
#include "protection/packet_trailer_handler.h"

#include <atomic>

#include <api/make_ref_counted.h>

namespace livekit_ffi {

PacketTrailerHandler::PacketTrailerHandler(RuntimeRef runtime,
                                           rtc::scoped_refptr<PacketTrailerTransformer> transformer,
                                           rtc::scoped_refptr<webrtc::RtpSenderInterface> sender,
                                           rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver,
                                           std::shared_ptr<CodecSource> codec_source)
    : runtime_(std::move(runtime)),
      transformer_(std::move(transformer)),
      sender_(std::move(sender)),
      receiver_(std::move(receiver)),
      codec_source_(std::move(codec_source)) {}

// Releases the references in a fixed order that does not depend on how the members are declared.
// The runtime goes last, so this object's hold on it lasts while the WebRTC objects are let go.
PacketTrailerHandler::~PacketTrailerHandler() {
  last_user_data_.clear();
  codec_source_ = nullptr;
  receiver_ = nullptr;
  sender_ = nullptr;
  transformer_ = nullptr;
  runtime_ = {};
}

// This and the other forwarding methods can be const because they change the transformer behind
// the pointer, not the handler itself.
void PacketTrailerHandler::set_enabled(bool enabled) const { transformer_->set_enabled(enabled); }

void PacketTrailerHandler::set_publish_timing_observer(
    std::unique_ptr<webrtc_bridge::packet_trailer::ffi::VideoPublishTimingObserverWrapper> observer) const {
  transformer_->SetPublishObserver(std::move(observer));
}

void PacketTrailerHandler::set_subscribe_timing_observer(
    std::unique_ptr<webrtc_bridge::packet_trailer::ffi::VideoSubscribeTimingObserverWrapper> observer) const {
  transformer_->SetSubscribeObserver(std::move(observer));
}

void PacketTrailerHandler::clear_publish_timing_observer() const { transformer_->ClearPublishObserver(); }
void PacketTrailerHandler::clear_subscribe_timing_observer() const { transformer_->ClearSubscribeObserver(); }

void PacketTrailerHandler::notify_publish_timing(uint32_t stage, uint64_t user_timestamp, uint32_t frame_id) const {
  transformer_->NotifyPublishTiming(stage, user_timestamp, frame_id);
}

void PacketTrailerHandler::notify_subscribe_timing(uint32_t stage, uint64_t user_timestamp,
                                                   uint32_t frame_id) const {
  transformer_->NotifySubscribeTiming(stage, user_timestamp, frame_id);
}

void PacketTrailerHandler::store_frame_metadata(int64_t capture_time_us, uint64_t user_timestamp, uint32_t frame_id,
                                                std::vector<uint8_t> user_data) const {
  transformer_->StoreSendMetadata(capture_time_us, user_timestamp, frame_id, std::move(user_data));
}

// Returns the timestamp and keeps the frame id and user data in members, where they stay until the
// next lookup that succeeds. A miss returns -1 and leaves the earlier values in place, so check
// the result before using them. A result of 0 is a hit whose metadata had no timestamp.
int64_t PacketTrailerHandler::lookup_frame_metadata(uint32_t rtp_timestamp) {
  auto metadata = transformer_->TakeReceivedMetadata(rtp_timestamp);
  if (!metadata) return -1;
  last_frame_id_ = metadata->frame_id;
  last_user_data_ = std::move(metadata->user_data);
  return static_cast<int64_t>(metadata->user_timestamp);
}

std::shared_ptr<PayloadCodecTable> CodecTableFor(const RuntimeRef& runtime, const std::shared_ptr<CodecSource>& source) {
  auto table = std::make_shared<PayloadCodecTable>();
  // Captures nothing, so it can be copied into the posted task and outlive this call. A source
  // with neither side set gives an empty codec list.
  auto read = [](const CodecSource& s) {
    if (s.sender) return s.sender->GetParameters().codecs;
    if (s.receiver) return s.receiver->GetParameters().codecs;
    return std::vector<webrtc::RtpCodecParameters>{};
  };
  // Weak references, because the refresher is handed to the table itself and a strong one back to
  // it would form a cycle. The source is held by the handler, so once that is gone a late refresh
  // finds nothing to read and does no update.
  std::weak_ptr<PayloadCodecTable> weak_table = table;
  std::weak_ptr<CodecSource> weak_source = source;
  webrtc::TaskQueueBase* thread = runtime.signaling_thread;
  // One refresh in flight at a time: a payload type that stays unknown must not flood the thread.
  auto pending = std::make_shared<std::atomic<bool>>(false);
  table->SetRefresher([weak_table, weak_source, thread, read, pending] {
    // The null test comes first so that `pending` is not set when there is no thread to clear it.
    // exchange sets the flag and returns its old value in one step, so of several simultaneous
    // callers just one posts a task.
    if (thread == nullptr || pending->exchange(true)) return;
    thread->PostTask([weak_table, weak_source, read, pending] {
      auto table = weak_table.lock();
      auto source = weak_source.lock();
      if (table && source) table->Update(read(*source));
      // Cleared even if the table or source has gone, and after the update, so requests made while
      // it runs do not post another task.
      pending->store(false);
    });
  });
  if (thread != nullptr && source) table->Update(read(*source));  // negotiated already when the track is published
  return table;
}

std::shared_ptr<PacketTrailerHandler> new_packet_trailer_handler_for_rtp_receiver(
    RuntimeRef runtime, rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver) {
  // The receiver is copied here because it is still needed below, to install the transformer and
  // then to be moved into the handler.
  auto source = std::make_shared<CodecSource>(CodecSource{nullptr, receiver});
  auto transformer = rtc::make_ref_counted<PacketTrailerTransformer>(TrailerDirection::kReceive,
                                                                     CodecTableFor(runtime, source));
  receiver->SetDepacketizerToDecoderFrameTransformer(transformer);
  // The runtime is moved only now, since CodecTableFor reads it by reference above. The source
  // must go into the handler: the refresher holds it weakly, and without this owner it would be
  // freed on return.
  return std::make_shared<PacketTrailerHandler>(std::move(runtime), transformer, nullptr, std::move(receiver),
                                                std::move(source));
}

std::shared_ptr<PacketTrailerHandler> new_packet_trailer_handler_for_rtp_sender(
    RuntimeRef runtime, rtc::scoped_refptr<webrtc::RtpSenderInterface> sender) {
  auto source = std::make_shared<CodecSource>(CodecSource{sender, nullptr});
  auto transformer = rtc::make_ref_counted<PacketTrailerTransformer>(TrailerDirection::kSend,
                                                                     CodecTableFor(runtime, source));
  // Installed between encoder and packetizer, so the transformer works on whole encoded frames
  // before they are split into RTP packets.
  sender->SetEncoderToPacketizerFrameTransformer(transformer);
  return std::make_shared<PacketTrailerHandler>(std::move(runtime), transformer, std::move(sender), nullptr,
                                                std::move(source));
}

}  // namespace livekit_ffi
