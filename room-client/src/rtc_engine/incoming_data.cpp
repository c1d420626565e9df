#include "rtc_engine/incoming_data.h"

#include "protocol/codec.h"
#include "zorv_rt/log.h"

namespace livekit::rtc_engine {

namespace lp = livekit_protocol;

ReliableSequences::ReliableSequences(std::chrono::nanoseconds ttl, WallClock clock)
    : sequences_(ttl, clock ? std::move(clock) : WallClock([] { return std::chrono::system_clock::now(); })) {}

std::vector<std::pair<std::string, uint32_t>> ReliableSequences::receive_states() {
  std::lock_guard lock(mutex_);
  return sequences_.live_entries();
}

bool ReliableSequences::accept(const lp::DataPacket& packet) {
  if (packet.sequence == 0 || packet.participant_sid.empty()) return true;
  std::lock_guard lock(mutex_);
  if (auto last = sequences_.get(packet.participant_sid); last && packet.sequence <= *last) {
    zorv_rt::logger("livekit::rtc_engine::rtc_session")->warn("Ignoring duplicate/out-of-order reliable data message");
    return false;
  }
  sequences_.set(packet.participant_sid, packet.sequence);
  return true;
}

std::optional<std::string> participant_sid(const std::string& sid) {
  if (sid.size() >= 3 && sid.starts_with("PA_")) return sid;
  return std::nullopt;
}

std::expected<std::optional<IncomingPacket>, EngineError> receive_data_packet(std::span<const uint8_t> bytes, bool binary,
                                                                              DataPacketKind kind,
                                                                              ReliableSequences& sequences) {
  if (!binary) return std::unexpected(EngineError::internal("text messages aren't supported"));
  auto decoded = lp::decode_data_packet(bytes);
  if (!decoded) return std::unexpected(EngineError::internal("failed to decode data packet: " + decoded.error().message()));
  if (kind == DataPacketKind::Reliable && !sequences.accept(*decoded)) return std::optional<IncomingPacket>{};
  if (!decoded->value) return std::optional<IncomingPacket>{};
  return std::optional<IncomingPacket>(
      IncomingPacket{kind, participant_sid(decoded->participant_sid), decoded->participant_identity, std::move(*decoded->value)});
}

}  // namespace livekit::rtc_engine
