#pragma once
// The receiving half of the data channels "_reliable" and "_lossy": decoding, the drop of
// repeated or out-of-order reliable packets per sender, and the sender of a packet.
#include <chrono>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "protocol/data_packet.h"
#include "rtc_engine/data_packet_cryptor.h"
#include "rtc_engine/engine_error.h"
#include "rtc_engine/session_event.h"
#include "rtc_engine/ttl_map.h"

namespace livekit::rtc_engine {

// The last accepted reliable sequence per sender sid, 30 s after its last write.
class ReliableSequences {
 public:
  explicit ReliableSequences(std::chrono::nanoseconds ttl = std::chrono::seconds(30), WallClock clock = nullptr);
  // Whether to accept the packet: sequence 0 or no sender always pass without a record; a
  // sequence at or below the sender's last accepted one is dropped (with a warning).
  bool accept(const livekit_protocol::DataPacket& packet);
  // The last accepted sequence of every sender whose record has not expired.
  std::vector<std::pair<std::string, uint32_t>> receive_states();

 private:
  std::mutex mutex_;
  TtlMap<uint32_t> sequences_;
};

// A sid is a sender's only when it has the participant prefix "PA_"; anything else from the
// server is no sid at all (never an abort).
std::optional<std::string> participant_sid(const std::string& sid);

struct IncomingPacket {
  DataPacketKind kind;
  std::optional<std::string> sender_sid;
  std::string sender_identity;
  livekit_protocol::DataPacket::Value value;
};

// The Data branch up to the dispatch: refuses text messages and undecodable bytes, drops a
// repeated reliable packet or one without a value (nullopt).
std::expected<std::optional<IncomingPacket>, EngineError> receive_data_packet(std::span<const uint8_t> bytes, bool binary,
                                                                              DataPacketKind kind,
                                                                              ReliableSequences& sequences);

// The event one packet value becomes, or nothing (a value with no event, or an encrypted
// packet that could not be opened). The sender's identity and sid are the ones the server
// stamped on the packet; what a payload says of its own sender is never used. An encrypted
// packet is opened with `cryptor` (none: dropped) and its content handled like a clear one,
// carrying the packet's encryption type.
std::optional<SessionEvent> data_packet_event(DataPacketKind kind, std::optional<std::string> sender_sid,
                                              const std::string& sender_identity,
                                              livekit_protocol::DataPacket::Value value, EncryptionType encryption_type,
                                              DataPacketCryptor* cryptor);

}  // namespace livekit::rtc_engine
