// Data packets between participants: every kind the client sends (user data, chat,
// transcriptions, keypad digits, procedure calls, stream parts, encrypted packets) goes to the
// others in the room, or only to those it names, on the channel it came on, with the sender
// as the server knows it written over whatever the client put there.
#include <algorithm>

#include "protocol/codec.h"
#include "server_impl.h"

namespace livekit_test {

namespace {

std::vector<uint8_t> encode_packet(const lp::DataPacket& packet) {
  auto bytes = lp::encode(packet);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace

// A reliable packet at or below the sender's last relayed sequence is a resend after a resume
// of one that already arrived: dropped and counted.
void MediaServer::Impl::relay(const std::string& sid, bool reliable, std::span<const uint8_t> bytes) {
  {
    std::lock_guard lock(mutex);
    if (losing.contains(sid)) return;
  }
  auto decoded = lp::decode_data_packet(bytes);
  if (!decoded) return;
  lp::DataPacket packet = std::move(*decoded);
  auto info = rooms.info(sid);
  if (!info) return;
  if (reliable && packet.sequence > 0) {
    std::lock_guard lock(mutex);
    if (packet.sequence <= rooms.last_reliable(sid)) {
      ++duplicates;
      return;
    }
    rooms.note_reliable(sid, packet.sequence);
  }
  packet.participant_identity = info->identity;
  packet.participant_sid = sid;

  // Whom it is for: the packet's own list, else the one inside user data (by identity, or by
  // sid as older clients address it). A packet that names only people not here reaches nobody.
  std::vector<std::string> destinations = packet.destination_identities;
  std::vector<std::string> destination_sids;
  if (packet.value) {
    if (auto* user = std::get_if<lp::DataPacket::User>(&*packet.value)) {
      user->value.participant_identity = info->identity;
      user->value.participant_sid = sid;
      if (destinations.empty()) destinations = user->value.destination_identities;
      if (destinations.empty()) destination_sids = user->value.destination_sids;
    }
  }
  const bool addressed = !destinations.empty() || !destination_sids.empty();
  for (auto& to_sid : destination_sids)
    if (auto to = rooms.info(to_sid)) destinations.push_back(to->identity);
  if (addressed && destinations.empty()) return;

  auto out = encode_packet(packet);
  for (auto& to : rooms.recipients(sid, destinations)) {
    auto c = connection_of(to);
    if (c) c->media->send_data(reliable, out);
  }
  std::lock_guard lock(mutex);
  ++relayed;
}

}  // namespace livekit_test
