#pragma once
// The wire form of data-track frames on the "_data_track" channel. A frame is cut into
// packets that each fit one channel message; every packet carries a fixed header:
//
//   0      version (high nibble, 0) and flags (low nibble)
//   1..2   track handle (big endian, 1..65535): the publisher's handle on the way to the
//          server, the subscriber's handle on the way from it
//   3..4   packet sequence of the track (wraps)
//   5..8   frame number of the track (wraps)
//   9..10  index of this packet in its frame
//   11..12 number of packets of the frame (1..)
//
// The first packet of a frame may carry, after the header and in this order, the frame's
// user timestamp (8 bytes, flag kTimestamp) and its encryption header (key index, 1 byte,
// and the 12-byte initialisation vector, flag kEncrypted). The rest is payload.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace livekit::data_track {

using Handle = std::uint16_t;
using Packet = std::vector<std::uint8_t>;

inline constexpr std::size_t kHeaderSize = 13;
inline constexpr std::size_t kIvSize = 12;
// Fits a data-channel message on every peer (SCTP's common 16 KiB floor).
inline constexpr std::size_t kMaxPacketSize = 16 * 1024;

namespace flags {
inline constexpr std::uint8_t kTimestamp = 0x1;
inline constexpr std::uint8_t kEncrypted = 0x2;
}  // namespace flags

struct PacketHeader {
  std::uint8_t flags = 0;
  Handle handle = 0;
  std::uint16_t sequence = 0;
  std::uint32_t frame_number = 0;
  std::uint16_t index = 0;
  std::uint16_t count = 1;
};

// The encryption header of an encrypted frame.
struct FrameCipher {
  std::uint8_t key_index = 0;
  std::vector<std::uint8_t> iv;  // kIvSize bytes
};

// One frame before it is cut, or after it was put together again.
struct WireFrame {
  std::vector<std::uint8_t> payload;  // cipher text when `cipher` is set
  std::optional<std::uint64_t> user_timestamp;
  std::optional<FrameCipher> cipher;
};

void write_header(const PacketHeader& h, std::uint8_t* out);
// Reads a packet's header; the error says what is wrong with it.
std::expected<PacketHeader, std::string> read_header(std::span<const std::uint8_t> packet);
// Puts a new handle in a packet's header (the server maps publisher to subscriber handles).
bool rewrite_handle(std::span<std::uint8_t> packet, Handle handle);

// Cuts a frame into packets of at most `max_packet_size` bytes; `sequence` is the track's
// next packet sequence and moves past the packets made.
std::vector<Packet> packetize(const WireFrame& frame, Handle handle, std::uint32_t frame_number,
                              std::uint16_t& sequence, std::size_t max_packet_size = kMaxPacketSize);

// Puts the frames of one track together again from packets that may come out of order or
// not at all. Frames are delivered in frame-number order: a frame older than one already
// delivered is dropped, as is a frame left incomplete when a newer one completes.
class FrameAssembler {
 public:
  struct Limits {
    std::size_t max_frame_bytes = 4 * 1024 * 1024;
    std::size_t max_packets_per_frame = 1024;
    std::size_t max_frames_in_progress = 4;
  };
  FrameAssembler() = default;
  explicit FrameAssembler(Limits limits) : limits_(limits) {}

  // A complete frame, nothing yet, or an error saying why the packet was dropped.
  std::expected<std::optional<WireFrame>, std::string> push(const PacketHeader& header,
                                                            std::span<const std::uint8_t> packet);

 private:
  struct Partial {
    std::uint16_t count = 0;
    std::size_t bytes = 0;
    std::size_t received = 0;
    std::vector<std::optional<std::vector<std::uint8_t>>> parts;
    std::uint8_t flags = 0;
  };
  Limits limits_;
  std::map<std::uint32_t, Partial> partial_;  // by frame number
  std::optional<std::uint32_t> last_delivered_;
};

// Whether frame number `a` comes after `b`, across the wrap of the counter.
inline bool frame_after(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; }

}  // namespace livekit::data_track
