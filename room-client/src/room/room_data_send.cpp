// Data packets, chat messages, keypad digits, transcriptions and byte streams that the room
// sends. The engine writes our identity and sid into every packet, so no caller can speak
// for someone else.
#include "data_stream/stream_uuid.h"
#include "room/room.h"
#include "zorv_rt/log.h"

namespace livekit::room {

namespace lp = livekit_protocol;
using data_stream::DataStreamError;

namespace {

// The system clock is used because these times leave the machine inside packets, where a steady
// clock's count would mean nothing to a receiver.
std::int64_t unix_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Sets the destinations on the packet itself and leaves its other fields at their defaults. An
// empty list addresses the whole room, which is how keypad digits and transcriptions go out.
lp::DataPacket packet_of(lp::DataPacket::Value value, std::vector<std::string> destinations) {
  lp::DataPacket p;
  p.destination_identities = std::move(destinations);
  p.value = std::move(value);
  return p;
}

}  // namespace

boost::asio::awaitable<std::expected<void, RoomError>> Room::publish_data(DataPublish data) {
  lp::UserPacket user;
  user.payload = std::move(data.payload);
  user.topic = std::move(data.topic);
  // The destinations go into both the user packet and the packet around it, so they are copied
  // here and moved only on the next line.
  user.destination_identities = data.destination_identities;
  auto packet = packet_of(lp::DataPacket::User{std::move(user)}, std::move(data.destination_identities));
  auto kind = data.reliable ? rtc_engine::DataPacketKind::Reliable : rtc_engine::DataPacketKind::Lossy;
  auto sent = co_await engine_->publish_data(std::move(packet), kind);
  if (!sent) co_return std::unexpected(RoomError(std::move(sent.error())));
  co_return std::expected<void, RoomError>{};
}

boost::asio::awaitable<std::expected<rtc_engine::ChatMessage, RoomError>> Room::send_chat_message(ChatPublish chat) {
  // Read once, so an edit given without its original time carries the same value as timestamp and
  // edit_timestamp.
  auto now = unix_ms_now();
  lp::ChatMessage message;
  // A given id marks an edit: with id "a" and timestamp 1000, sent at 5000, the message goes out
  // with timestamp 1000 and edit_timestamp 5000. Without an id it gets a new one and no edit time.
  message.id = chat.id ? *chat.id : data_stream::new_stream_id();
  message.timestamp = chat.timestamp.value_or(now);
  if (chat.id) message.edit_timestamp = now;  // an edit (or deletion) of an earlier message
  // A deletion sends empty text, whatever text the caller passed along with it.
  message.message = chat.deleted ? std::string() : std::move(chat.message);
  message.deleted = chat.deleted;
  // Copied before the message is moved into the packet below, and returned only when the send
  // succeeds, so the caller can show what was sent. Here deleted is either true or absent, not
  // false.
  rtc_engine::ChatMessage shown{message.id, message.message, message.timestamp, message.edit_timestamp,
                                chat.deleted ? std::optional(true) : std::nullopt, std::nullopt};
  auto packet = packet_of(lp::DataPacket::ChatMessage{std::move(message)}, std::move(chat.destination_identities));
  auto sent = co_await engine_->publish_data(std::move(packet), rtc_engine::DataPacketKind::Reliable);
  if (!sent) co_return std::unexpected(RoomError(std::move(sent.error())));
  co_return shown;
}

// The caller supplies both the code and the digit, and they go out as given, over the reliable
// channel.
boost::asio::awaitable<std::expected<void, RoomError>> Room::publish_dtmf(std::uint32_t code, std::string digit) {
  lp::SipDtmf dtmf;
  dtmf.code = code;
  dtmf.digit = std::move(digit);
  auto packet = packet_of(lp::DataPacket::SipDtmf{std::move(dtmf)}, {});
  auto sent = co_await engine_->publish_data(std::move(packet), rtc_engine::DataPacketKind::Reliable);
  if (!sent) co_return std::unexpected(RoomError(std::move(sent.error())));
  co_return std::expected<void, RoomError>{};
}

boost::asio::awaitable<std::expected<void, RoomError>> Room::publish_transcription(TranscriptionPublish transcription) {
  lp::Transcription t;
  t.transcribed_participant_identity = std::move(transcription.participant_identity);
  t.track_id = std::move(transcription.track_sid);
  // Segments keep their order, and their strings are moved out of the caller's struct. An empty
  // list still sends a packet, one without segments.
  for (auto& s : transcription.segments) {
    lp::TranscriptionSegment w;
    w.id = std::move(s.id);
    w.text = std::move(s.text);
    w.start_time = static_cast<std::int64_t>(s.start_time);
    w.end_time = static_cast<std::int64_t>(s.end_time);
    w.final = s.final;
    w.language = std::move(s.language);
    t.segments.push_back(std::move(w));
  }
  auto packet = packet_of(lp::DataPacket::Transcription{std::move(t)}, {});
  auto sent = co_await engine_->publish_data(std::move(packet), rtc_engine::DataPacketKind::Reliable);
  if (!sent) co_return std::unexpected(RoomError(std::move(sent.error())));
  co_return std::expected<void, RoomError>{};
}

boost::asio::awaitable<std::expected<data_stream::TextStreamInfo, DataStreamError>> Room::send_bytes(
    std::vector<std::uint8_t> data, std::string name, data_stream::TextStreamOptions options) {
  // The stream is built completely before anything is sent, so a build error returns here with no
  // packet handed over.
  auto batch = data_stream::build_byte_stream(data, std::move(name), options, receiver_lookup(), unix_ms_now());
  if (!batch) co_return std::unexpected(batch.error());
  co_return co_await send_stream(std::move(*batch));
}

}  // namespace livekit::room
