#pragma once
// Access units turned into received video packets the way the library's sender and receiver do
// it: its packetizer, then its depacketizer.
#include <modules/video_coding/packet_buffer.h>

#include <memory>
#include <vector>

#include "video_test_support.h"

namespace video_test {

using ReceivedPacket = webrtc::video_coding::PacketBuffer::Packet;

struct PacketizedStream {
  std::vector<std::vector<std::unique_ptr<ReceivedPacket>>> pictures;  // packets of each access unit
  size_t packets() const;
};

// Sequence numbers from `first_seq` on (wrapping at 16 bits), RTP timestamps 3000 apart.
PacketizedStream packetize(H26x codec, const std::vector<AccessUnit>& units, uint16_t first_seq,
                           int max_payload = 1200, uint32_t first_timestamp = 90000);

// A copy of a received packet (the buffer takes ownership of what it is given).
std::unique_ptr<ReceivedPacket> copy_packet(const ReceivedPacket& packet);

}  // namespace video_test
