/*
 * Turns frames into numbered packets and back. packetize splits a payload, puts the optional
 * timestamp and cipher fields in the first packet and numbers the rest. On the way in, read_header
 * must accept a packet before FrameAssembler::push sees it, because push indexes and slices by the
 * header's values without checking them again. The assembler keeps a few partial frames by frame
 * number and releases one when its last missing packet arrives, discarding whatever is older.
 */
#include "data_track/packet.h"

#include <algorithm>

#include <fmt/format.h>

namespace livekit::data_track {

namespace {

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  // The highest byte goes first: 0x01020304 is written as 01 02 03 04.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
void put64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t get32(const std::uint8_t* p) {
  // Each byte is widened before its shift; as a promoted int, a first byte of 0x80 or more would
  // be shifted into the sign bit.
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
std::uint64_t get64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

constexpr std::uint8_t kKnownFlags = flags::kTimestamp | flags::kEncrypted;

// With both flags set this is 8 + 1 + 12 = 21 bytes; with none it is 0.
std::size_t extension_size(std::uint8_t f) {
  return ((f & flags::kTimestamp) ? 8 : 0) + ((f & flags::kEncrypted) ? 1 + kIvSize : 0);
}

}  // namespace

void write_header(const PacketHeader& h, std::uint8_t* out) {
  // The mask keeps the high nibble, the version, at 0 whatever the caller left in flags.
  out[0] = h.flags & 0x0f;
  put16(out + 1, h.handle);
  put16(out + 3, h.sequence);
  put32(out + 5, h.frame_number);
  put16(out + 9, h.index);
  put16(out + 11, h.count);
}

// Checks run from the outside in: length before any field is read, version before the flags are
// interpreted, and the fields before the extension length that depends on the flags. An accepted
// header has index < count and a nonzero handle and count.
std::expected<PacketHeader, std::string> read_header(std::span<const std::uint8_t> packet) {
  if (packet.size() < kHeaderSize)
    return std::unexpected(fmt::format("data track packet too short: {} bytes, the header alone is {}", packet.size(),
                                       kHeaderSize));
  const std::uint8_t version = packet[0] >> 4;
  if (version != 0) return std::unexpected(fmt::format("unsupported data track packet version {}", version));
  PacketHeader h;
  h.flags = packet[0] & 0x0f;
  if (h.flags & ~kKnownFlags) return std::unexpected(fmt::format("unknown data track packet flags {:#x}", h.flags));
  h.handle = get16(&packet[1]);
  h.sequence = get16(&packet[3]);
  h.frame_number = get32(&packet[5]);
  h.index = get16(&packet[9]);
  h.count = get16(&packet[11]);
  if (h.handle == 0) return std::unexpected(std::string("invalid data track handle 0"));
  if (h.count == 0) return std::unexpected(std::string("data track frame of 0 packets"));
  if (h.index >= h.count)
    return std::unexpected(fmt::format("data track packet index {} outside its frame of {} packets", h.index, h.count));
  if (h.index != 0 && h.flags != 0)
    return std::unexpected(fmt::format("data track packet {} of a frame carries frame headers", h.index));
  // This guarantees that the timestamp and cipher fields lie inside the packet; the assembler
  // reads them from the first part without a length check.
  if (packet.size() < kHeaderSize + extension_size(h.flags))
    return std::unexpected(fmt::format("data track packet too short for its frame headers: {} bytes", packet.size()));
  return h;
}

// Changes only the two handle bytes and does not validate the rest. On a short packet or handle 0
// it returns false and leaves the packet as it was.
bool rewrite_handle(std::span<std::uint8_t> packet, Handle handle) {
  if (packet.size() < kHeaderSize || handle == 0) return false;
  put16(&packet[1], handle);
  return true;
}

std::vector<Packet> packetize(const WireFrame& frame, Handle handle, std::uint32_t frame_number,
                              std::uint16_t& sequence, std::size_t max_packet_size) {
  std::uint8_t f = 0;
  if (frame.user_timestamp) f |= flags::kTimestamp;
  if (frame.cipher) f |= flags::kEncrypted;
  // The subtraction is unsigned, so max_packet_size must be larger than the header plus the
  // extensions; a smaller value would wrap to a huge room.
  const std::size_t first_room = max_packet_size - kHeaderSize - extension_size(f);
  const std::size_t room = max_packet_size - kHeaderSize;
  std::size_t count = 1;
  // Rounds up. With 16384-byte packets and no extensions both rooms are 16371, so a payload of
  // 40000 gives 1 + (23629 + 16370) / 16371 = 3 packets carrying 16371, 16371 and 7258 bytes. An
  // empty payload still makes one packet.
  if (frame.payload.size() > first_room) count += (frame.payload.size() - first_room + room - 1) / room;

  std::vector<Packet> packets;
  packets.reserve(count);
  std::size_t at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t take = std::min(frame.payload.size() - at, i == 0 ? first_room : room);
    const std::size_t ext = i == 0 ? extension_size(f) : 0;
    Packet p(kHeaderSize + ext + take);
    // Advancing `sequence` here is what moves the caller's counter; it wraps from 65535 to 0
    // within a frame without harm to index and count.
    PacketHeader h{static_cast<std::uint8_t>(i == 0 ? f : 0), handle, sequence++, frame_number,
                   static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(count)};
    write_header(h, p.data());
    std::uint8_t* out = p.data() + kHeaderSize;
    if (i == 0 && frame.user_timestamp) {
      put64(out, *frame.user_timestamp);
      out += 8;
    }
    if (i == 0 && frame.cipher) {
      *out++ = frame.cipher->key_index;
      // The field always takes kIvSize bytes: a shorter IV leaves the zeros the packet was created
      // with, a longer one is cut.
      std::copy_n(frame.cipher->iv.begin(), std::min(frame.cipher->iv.size(), kIvSize), out);
      out += kIvSize;
    }
    std::copy_n(frame.payload.begin() + static_cast<std::ptrdiff_t>(at), take, out);
    at += take;
    packets.push_back(std::move(p));
  }
  return packets;
}

std::expected<std::optional<WireFrame>, std::string> FrameAssembler::push(const PacketHeader& h,
                                                                          std::span<const std::uint8_t> packet) {
  // Checked before any entry is made, since count decides how many part slots are allocated.
  if (h.count > limits_.max_packets_per_frame)
    return std::unexpected(fmt::format("data track frame of {} packets exceeds the limit of {}", h.count,
                                       limits_.max_packets_per_frame));
  // The comparison is strict, so a repeat of the frame just delivered also ends here; its entry is
  // gone and it would otherwise start afresh.
  if (last_delivered_ && !frame_after(h.frame_number, *last_delivered_))
    return std::optional<WireFrame>{};  // late: a newer frame already went out
  auto it = partial_.find(h.frame_number);
  if (it == partial_.end()) {
    if (partial_.size() >= limits_.max_frames_in_progress) {
      // Make room by giving up the oldest frame still in progress.
      auto oldest = partial_.begin();
      for (auto p = partial_.begin(); p != partial_.end(); ++p)
        if (frame_after(oldest->first, p->first)) oldest = p;
      // A newcomer older than everything in progress is dropped itself instead of pushing out a
      // newer frame.
      if (frame_after(oldest->first, h.frame_number)) return std::optional<WireFrame>{};
      partial_.erase(oldest);
    }
    Partial fresh;
    fresh.count = h.count;
    fresh.parts.resize(h.count);
    it = partial_.emplace(h.frame_number, std::move(fresh)).first;
  }
  Partial& frame = it->second;
  if (frame.count != h.count) {
    partial_.erase(it);
    return std::unexpected(fmt::format("data track frame {} changed its packet count", h.frame_number));
  }
  if (frame.parts[h.index]) return std::optional<WireFrame>{};  // a repeat
  auto body = packet.subspan(kHeaderSize);
  // The sum includes the timestamp and cipher fields of the first packet, not just payload. Going
  // over the limit discards the parts gathered so far.
  if (frame.bytes + body.size() > limits_.max_frame_bytes) {
    partial_.erase(it);
    return std::unexpected(fmt::format("data track frame {} exceeds the limit of {} bytes", h.frame_number,
                                       limits_.max_frame_bytes));
  }
  if (h.index == 0) frame.flags = h.flags;
  frame.bytes += body.size();
  frame.parts[h.index].emplace(body.begin(), body.end());
  // Repeats returned earlier, so this counts distinct parts, and reaching count means every slot,
  // including the first, is filled.
  if (++frame.received < frame.count) return std::optional<WireFrame>{};

  WireFrame out;
  std::vector<std::uint8_t>& first = *frame.parts[0];
  std::size_t skip = 0;
  if (frame.flags & flags::kTimestamp) {
    out.user_timestamp = get64(first.data());
    skip += 8;
  }
  if (frame.flags & flags::kEncrypted) {
    FrameCipher c;
    c.key_index = first[skip];
    c.iv.assign(first.begin() + static_cast<std::ptrdiff_t>(skip + 1),
                first.begin() + static_cast<std::ptrdiff_t>(skip + 1 + kIvSize));
    out.cipher = std::move(c);
    skip += 1 + kIvSize;
  }
  out.payload.reserve(frame.bytes - skip);
  out.payload.insert(out.payload.end(), first.begin() + static_cast<std::ptrdiff_t>(skip), first.end());
  for (std::size_t i = 1; i < frame.parts.size(); ++i)
    out.payload.insert(out.payload.end(), frame.parts[i]->begin(), frame.parts[i]->end());
  const std::uint32_t number = h.frame_number;
  last_delivered_ = number;
  // Frames older than this one can no longer go out in order.
  std::erase_if(partial_, [&](const auto& p) { return !frame_after(p.first, number); });
  return std::optional<WireFrame>(std::move(out));
}

}  // namespace livekit::data_track
