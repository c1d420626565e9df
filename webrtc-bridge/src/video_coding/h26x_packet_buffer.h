#pragma once
// Rebuilds H.264 and H.265 pictures from received RTP packets: keeps the latest 2048 packets,
// decides where a decodable stream begins (by default from the whole picture around a packet),
// marks key and delta pictures, prepares H.264 payloads for the decoder (start codes, parameter
// sets received out of band) and tells the receiver when it must ask for a key frame: after
// missing parameter sets, or when a missing packet has held the pictures after it back for more
// than a second of media time (at most once every two seconds per buffer).
#include <modules/video_coding/packet_buffer.h>
#include <rtc_base/numerics/sequence_number_util.h>

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace webrtc {

struct H26xInsertResult {
  std::vector<std::unique_ptr<video_coding::PacketBuffer::Packet>> packets;
  bool key_frame_needed = false;
};

class H26xPacketBuffer {
 public:
  using Packet = video_coding::PacketBuffer::Packet;
  static constexpr int kBufferSize = 2048;
  static constexpr int kRuns = 5;

  explicit H26xPacketBuffer(bool idr_only_keyframes_allowed);
  ~H26xPacketBuffer();

  H26xInsertResult insert_packet(std::unique_ptr<Packet> packet);
  H26xInsertResult insert_padding(uint16_t sequence_number);
  void set_sprop_parameter_sets(const std::string& sprop);

  size_t buffered_packets() const;

 private:
  struct Slot {
    int64_t seq = 0;
    std::unique_ptr<Packet> packet;
  };
  struct PpsEntry {
    int sps_id = -1;
    std::vector<uint8_t> payload;
  };
  struct SpsEntry {
    int width = -1;
    int height = -1;
    std::vector<uint8_t> payload;
  };
  static constexpr int64_t kUnset = std::numeric_limits<int64_t>::min();

  Slot& slot(int64_t seq);
  const Slot& slot(int64_t seq) const;
  Packet* holds(int64_t seq) const;
  H26xInsertResult find_frames(int64_t seq);
  std::optional<int64_t> find_stream_start(int64_t seq) const;
  bool beginning_of_stream(const Packet& packet) const;
  bool maybe_assemble_frame(int64_t first, int64_t last, H26xInsertResult& result);
  bool fix_h264_packet(Packet& packet);
  void insert_sps_pps(const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps);
  bool any_run_set() const;
  int64_t largest_run() const;

  const bool idr_only_keyframes_allowed_;
  std::array<Slot, kBufferSize> slots_;
  std::array<int64_t, kRuns> runs_;
  int next_run_ = 0;
  std::map<int, PpsEntry> pps_;
  std::map<int, SpsEntry> sps_;
  SeqNumUnwrapper<uint16_t> unwrapper_;
};

// Whether the buffer may ask for a key frame now (one request every two seconds per buffer).
bool h26x_key_frame_request_allowed(const void* buffer);

}  // namespace webrtc
