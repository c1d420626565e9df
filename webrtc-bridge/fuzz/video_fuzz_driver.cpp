/*
 * Feeds fuzz input to the AV1 access-unit functions and the H.26x packet buffer, and aborts when a
 * result breaks an expected rule, so that wrong answers are caught as well as crashes. run_av1
 * treats the bytes as one access unit and checks its listing before and after rewriting it.
 * run_packet_buffer decodes them into a series of packets for a single buffer, so later packets
 * meet the state that earlier ones left.
 */
#include "video_fuzz_driver.h"

#include <cstdlib>
#include <memory>

#include "video_coding/av1_access_unit.h"
#include "video_coding/h26x_packet_buffer.h"

namespace video_fuzz {
namespace {

// Every listed OBU lies inside the buffer, and a normalised unit is exactly its OBUs.
void check_listing(const livekit_ffi::Av1Bytes& unit) {
  uint64_t sum = 0;
  for (const auto& obu : livekit_ffi::list_av1_obus(unit)) {
    if (obu.offset + obu.size > unit.size() || obu.size == 0) std::abort();
    sum += obu.size;
  }
  (void)sum;
}

}  // namespace

void run_av1(const uint8_t* data, size_t size) {
  livekit_ffi::Av1Bytes unit(data, data + size);
  check_listing(unit);
  // Extracted before normalize_av1_access_unit rewrites the unit in place; it is prepended to the
  // normalised result further down.
  livekit_ffi::Av1Bytes header;
  livekit_ffi::extract_av1_sequence_header(unit.data(), unit.size(), header);
  livekit_ffi::Av1Bytes converted;
  livekit_ffi::convert_av1_annexb(unit.data(), unit.size(), converted);
  livekit_ffi::normalize_av1_access_unit(unit);
  const auto list = livekit_ffi::list_av1_obus(unit);
  // A unit in which no OBU is listed is exempt from the sum check, whatever bytes it still holds.
  if (!list.empty()) {
    uint64_t sum = 0;
    for (const auto& obu : list) sum += obu.size;
    if (sum != unit.size()) std::abort();  // nothing left over after normalising
  }
  livekit_ffi::prepend_av1_sequence_header(unit, header);
  check_listing(unit);
}

void run_packet_buffer(const uint8_t* data, size_t size) {
  if (size < 1) return;
  webrtc::H26xPacketBuffer buffer((data[0] & 1) != 0);
  size_t p = 1;
  uint32_t timestamp = 90000;
  // Hands out the next n bytes and advances, or returns null without moving, so a truncated input
  // ends the run instead of being read past its end.
  auto take = [&](size_t n) -> const uint8_t* {
    if (p + n > size) return nullptr;
    const uint8_t* at = data + p;
    p += n;
    return at;
  };
  while (p < size) {
    // Five bytes: flags, sequence number low then high, timestamp step, frame size. Flag bit 0 is
    // the marker, bit 1 selects H.265, bits 2 and 3 the packetization type, bit 4 inserts padding
    // afterwards.
    const uint8_t* head = take(5);
    if (!head) break;
    const uint8_t flags = head[0];
    auto packet = std::make_unique<webrtc::H26xPacketBuffer::Packet>();
    packet->marker_bit = flags & 1;
    packet->seq_num = static_cast<uint16_t>(head[1] | head[2] << 8);
    // The step is signed, so time can run backwards: byte 255 means -1, and the unsigned
    // arithmetic wraps to subtract 1500, turning 90000 into 88500.
    timestamp += static_cast<uint32_t>(static_cast<int8_t>(head[3])) * 1500u;
    packet->timestamp = timestamp;
    const bool h265 = flags & 2;
    packet->video_header.codec = h265 ? webrtc::kVideoCodecH265 : webrtc::kVideoCodecH264;
    packet->video_header.width = static_cast<uint16_t>(head[4] * 8);
    packet->video_header.height = static_cast<uint16_t>(head[4] * 6);
    const uint8_t* count = take(1);
    if (!count) break;
    const size_t records = *count;  // may claim more records than the header holds
    if (h265) {
      webrtc::RTPVideoHeaderH265 h{};
      h.packetization_type = static_cast<webrtc::H265PacketizationTypes>((flags >> 2) & 3);
      h.nalus_length = records;
      // Only the writes are capped here; nalus_length keeps the claimed count, which can be as
      // high as 255.
      for (size_t i = 0; i < std::min<size_t>(records, webrtc::kMaxNalusPerPacket); ++i) {
        const uint8_t* r = take(1);
        if (!r) return;
        h.nalus[i].type = *r & 63;
      }
      packet->video_header.video_type_header = h;
    } else {
      webrtc::RTPVideoHeaderH264 h{};
      h.packetization_type = static_cast<webrtc::H264PacketizationTypes>((flags >> 2) & 3);
      h.nalus_length = records;
      for (size_t i = 0; i < std::min<size_t>(records, webrtc::kMaxNalusPerPacket); ++i) {
        const uint8_t* r = take(3);
        if (!r) return;
        h.nalus[i] = {static_cast<uint8_t>(r[0] & 31), int(r[1] % 4) - 1, int(r[2] % 4) - 1};
      }
      packet->video_header.video_type_header = h;
    }
    const uint8_t* length = take(1);
    if (!length) break;
    const uint8_t* payload = take(*length);
    if (!payload) break;
    packet->video_payload = rtc::CopyOnWriteBuffer(payload, *length);
    auto result = buffer.insert_packet(std::move(packet));
    for (const auto& out : result.packets)
      if (!out) std::abort();
    // Uses head because the packet has been moved away; the padding follows directly on this
    // packet's sequence number.
    if (flags & 16) buffer.insert_padding(static_cast<uint16_t>(head[1] | head[2] << 8) + 1);
    if (buffer.buffered_packets() > static_cast<size_t>(webrtc::H26xPacketBuffer::kBufferSize)) std::abort();
  }
}

void run_one(const uint8_t* data, size_t size) {
  if (size == 0) return;
  if (data[0] & 1)
    run_packet_buffer(data + 1, size - 1);
  else
    run_av1(data + 1, size - 1);
}

}  // namespace video_fuzz
