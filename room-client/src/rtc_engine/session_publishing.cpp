// Publishing on the session's data channels: packets on "_reliable" and "_lossy", data-track
// requests and frames, and the wait for the publisher that both need.
#include "rtc_engine/session_impl.h"
#include "zorv_rt/log.h"
#include "zorv_rt/select.h"
#include "zorv_rt/time.h"

namespace livekit::rtc_engine {

namespace asio = boost::asio;
namespace lp = livekit_protocol;

// Asks for a negotiation if none was requested yet, then returns at once when the channel is open,
// or waits until the publisher is connected and the channel open. It fails when the session closes
// or publisher_open_wait runs out. The channel must not be null.
asio::awaitable<EngineResult> RtcSession::ensure_publisher_connected(std::shared_ptr<livekit_ffi::DataChannel> channel) {
  auto s = impl_;
  if (!s->negotiation->negotiation_requested()) s->negotiation->queue_negotiation();
  // The reliable and lossy channels have a flag that ChannelForwarder keeps current, so the usual
  // publish makes no library call. Other channels, such as data_track, get a null pointer here and
  // are asked directly.
  const auto* known = channel == s->reliable ? s->reliable_open.get() : channel == s->lossy ? s->lossy_open.get() : nullptr;
  if (known ? known->load() : channel->state() == livekit_ffi::DataState::Open) co_return EngineResult{};
  // Created once, outside the loop, so that wakeups do not restart it and the limit covers the
  // whole wait.
  auto deadline = zorv_rt::sleep_branch(s->publisher_open_wait);
  for (;;) {
    // Obtained before the states are read, so the order is register, check, then wait.
    auto changed = s->channel_state.notified();
    if (s->closed) co_return std::unexpected(EngineError::connection("closed"));
    if (s->publisher->peer_connection()->connection_state() == livekit_ffi::PeerConnectionState::Connected &&
        channel->state() == livekit_ffi::DataState::Open)
      co_return EngineResult{};
    // Bounds each wait to 50 ms, so both states are read again even when no channel notification
    // comes, for instance when only the connection changed.
    auto tick = zorv_rt::sleep_branch(std::chrono::milliseconds(50));
    auto ready = co_await zorv_rt::select(changed, tick, deadline);
    // The index follows the argument order: 0 is a channel change and 1 the tick, which both loop
    // to check again, and 2 is the deadline.
    if (ready.index() == 2) {
      auto error = EngineError::connection("could not establish publisher connection: timeout");
      zorv_rt::logger(kSessionLogTarget)->error("{}", error.to_string());
      co_return std::unexpected(error);
    }
  }
}

// Publish and unpublish requests go to the server through the signal client, while frames go to
// the data-track channel's sender. Only a publish request waits for the publisher.
asio::awaitable<void> RtcSession::send_local_data_track_output(data_track::LocalOutput output) {
  auto s = impl_;
  auto log = zorv_rt::logger(kSessionLogTarget);
  if (auto* publish = std::get_if<data_track::PublishRequest>(&output)) {
    auto connected = co_await ensure_publisher_connected(s->data_track);
    // A failed wait is only logged; the request is still sent afterwards.
    if (!connected) log->error("Failed to open data track publish transport: {}", connected.error().to_string());
    lp::PublishDataTrackRequest request;
    request.pub_handle = publish->handle;
    request.name = std::move(publish->name);
    request.encryption = publish->encryption;
    request.frame_encoding = std::move(publish->frame_encoding);
    request.schema = std::move(publish->schema);
    lp::SignalRequest r;
    r.message = lp::SignalRequest::PublishDataTrack{std::move(request)};
    co_await s->client->send(std::move(r));
  } else if (auto* unpublish = std::get_if<data_track::UnpublishRequest>(&output)) {
    lp::UnpublishDataTrackRequest request;
    request.pub_handle = unpublish->handle;
    lp::SignalRequest r;
    r.message = lp::SignalRequest::UnpublishDataTrack{std::move(request)};
    co_await s->client->send(std::move(r));
  } else {
    // Whatever is neither request must be FramePackets; std::get would throw on a further
    // alternative.
    auto& frame = std::get<data_track::FramePackets>(output);
    // Leaving here keeps an empty frame from displacing one that still waits.
    if (frame.packets.empty()) co_return;
    // Taken before the move below, because the log line needs it afterwards.
    const size_t count = frame.packets.size();
    // The sender hands back the frame it displaced, if there was one. Displaced packets of 1200,
    // 1200 and 300 bytes are logged as 3 packets / 2700 total bytes.
    if (auto displaced = s->data_track_sender->send(std::move(frame.packets))) {
      size_t bytes = 0;
      for (auto& p : *displaced) bytes += p.size();
      log->trace("evicted oldest queued data-track frame ({} packets / {} total bytes) in favor of newer {}-packet frame",
                 displaced->size(), bytes, count);
    }
  }
}

// Waits for the channel that matches kind, fills in the sender, encrypts if needed, then queues
// the packet for the data channel task and returns that task's result.
asio::awaitable<EngineResult> RtcSession::publish_data(lp::DataPacket packet, DataPacketKind kind, bool identity_set) {
  auto s = impl_;
  const bool reliable = kind == DataPacketKind::Reliable;
  auto connected = co_await ensure_publisher_connected(reliable ? s->reliable : s->lossy);
  if (!connected) co_return connected;
  // With identity_set true, the sender fields the caller put in the packet are kept.
  if (!identity_set) {
    packet.participant_identity = identity_;
    packet.participant_sid = sid_;
  }
  // The content travels encrypted when the room encrypts; who sent it, to whom, and its
  // number stay readable for the server.
  if (s->cryptor && packet.value && s->cryptor->encryption_type() != EncryptionType::None) {
    if (auto payload = lp::data_packet_value_into_payload(std::move(*packet.value))) {
      lp::EncryptedPacketPayload plain;
      plain.value = std::move(*payload);
      auto bytes = plain.encode();
      auto sealed = s->cryptor->encrypt(std::vector<uint8_t>(bytes.begin(), bytes.end()), identity_);
      // Failing here ends the publish before anything is queued, so the content does not go out
      // unencrypted.
      if (!sealed) co_return std::unexpected(EngineError::internal("Failed to encrypt data packet: " + sealed.error()));
      lp::EncryptedPacket e;
      e.encryption_type = static_cast<lp::Encryption::Type>(s->cryptor->encryption_type());
      // The IV and key index travel beside the ciphertext because the receiver needs them to
      // decrypt it.
      e.iv = std::move(sealed->iv);
      e.key_index = sealed->key_index;
      e.encrypted_value = std::move(sealed->data);
      packet.value = lp::DataPacket::EncryptedPacket{std::move(e)};
    }
  }
  packet.kind = lp::DataPacket::kind_for(reliable);
  // The sending half goes into the queue with the packet; this coroutine keeps the receiving half
  // and waits on it.
  auto answer_channel = zorv_rt::oneshot::channel<EngineResult>();
  if (!s->dc_events->send(
          DataChannelEvent{DataChannelEvent::PublishData{std::move(packet), kind, std::move(answer_channel.first)}}))
    co_return std::unexpected(EngineError::internal("Failed to enqueue publish packet request: SendError { .. }"));
  auto answer = co_await answer_channel.second.recv();
  // An empty answer means that the sending half went away without reporting a result, which
  // differs from a publish error, passed on unchanged below.
  if (!answer) co_return std::unexpected(EngineError::internal("failed to receive data from dc_task: RecvError"));
  co_return std::move(*answer);
}

}  // namespace livekit::rtc_engine
