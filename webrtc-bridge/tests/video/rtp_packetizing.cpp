/*
 * Runs encoded access units through WebRTC's RTP packetizer and straight into its depacketizer,
 * with no network between, so tests get packets shaped like received ones. The result stays
 * grouped by access unit. The transport fields come from here: one running sequence number spans
 * the units, while the timestamp moves on once per unit.
 */
#include "rtp_packetizing.h"

#include <modules/rtp_rtcp/source/create_video_rtp_depacketizer.h>
#include <modules/rtp_rtcp/source/rtp_format.h>
#include <modules/rtp_rtcp/source/rtp_packet_to_send.h>

namespace video_test {

size_t PacketizedStream::packets() const {
  size_t n = 0;
  for (const auto& p : pictures) n += p.size();
  return n;
}

// Copies the fields listed here and leaves the others at their defaults. The payload is a
// copy-on-write buffer, so both packets share bytes until one is written.
std::unique_ptr<ReceivedPacket> copy_packet(const ReceivedPacket& packet) {
  auto copy = std::make_unique<ReceivedPacket>();
  copy->marker_bit = packet.marker_bit;
  copy->payload_type = packet.payload_type;
  copy->seq_num = packet.seq_num;
  copy->timestamp = packet.timestamp;
  copy->video_payload = packet.video_payload;
  copy->video_header = packet.video_header;
  return copy;
}

PacketizedStream packetize(H26x codec, const std::vector<AccessUnit>& units, uint16_t first_seq, int max_payload,
                           uint32_t first_timestamp) {
  const auto type = codec == H26x::kH264 ? webrtc::kVideoCodecH264 : webrtc::kVideoCodecH265;
  auto depacketizer = webrtc::CreateVideoRtpDepacketizer(type);
  PacketizedStream stream;
  uint16_t seq = first_seq;
  uint32_t timestamp = first_timestamp;
  for (const auto& unit : units) {
    webrtc::RTPVideoHeader header;
    header.codec = type;
    header.frame_type = unit.key ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta;
    if (codec == H26x::kH264) {
      webrtc::RTPVideoHeaderH264 h264{};
      h264.packetization_mode = webrtc::H264PacketizationMode::NonInterleaved;
      header.video_type_header = h264;
    } else {
      webrtc::RTPVideoHeaderH265 h265{};
      h265.packetization_mode = webrtc::H265PacketizationMode::NonInterleaved;
      header.video_type_header = h265;
    }
    webrtc::RtpPacketizer::PayloadSizeLimits limits;
    limits.max_payload_len = max_payload;
    auto packetizer = webrtc::RtpPacketizer::Create(type, unit.data, limits, header);
    std::vector<std::unique_ptr<ReceivedPacket>> picture;
    for (size_t n = packetizer->NumPackets(); n > 0; --n) {
      // A fresh packet each time: the packetizer sizes the payload from the packet's free room.
      webrtc::RtpPacketToSend rtp(nullptr, static_cast<size_t>(max_payload) + 64);
      // The packet's capacity is 64 bytes above the payload limit, so 1200 gives 1264 and leaves
      // room for the RTP header.
      if (!packetizer->NextPacket(&rtp)) break;
      auto parsed = depacketizer->Parse(rtc::CopyOnWriteBuffer(rtp.payload().data(), rtp.payload().size()));
      if (!parsed) continue;
      auto packet = std::make_unique<ReceivedPacket>();
      packet->marker_bit = rtp.Marker();
      // Numbers are taken after a successful parse, so a packet skipped above leaves no gap; 65535
      // is followed by 0.
      packet->seq_num = seq++;
      packet->timestamp = timestamp;
      packet->payload_type = 96;
      packet->video_header = parsed->video_header;
      packet->video_payload = parsed->video_payload;
      picture.push_back(std::move(packet));
    }
    // Pushed even when empty, so pictures[i] still belongs to units[i].
    stream.pictures.push_back(std::move(picture));
    // One frame at 30 fps on the 90 kHz video clock: 90000 / 30 = 3000.
    timestamp += 3000;
  }
  return stream;
}

}  // namespace video_test
