/*
 * Collects H.264 and H.265 RTP packets in a ring of slots and hands out whole pictures with start
 * codes in front of their NAL units. A packet is stored under its unwrapped sequence number, then
 * find_frames() extends a run of consecutive packets or opens a new one where a stream can begin.
 * At a marker bit the picture's packets are checked, rewritten and moved out of their slots into
 * the result. Padding extends runs without storing anything. Parameter sets received out of band
 * are kept so that they can be placed before an IDR picture.
 */
#include "video_coding/h26x_packet_buffer.h"

#include <common_video/h264/h264_common.h>
#include <common_video/h264/pps_parser.h>
#include <common_video/h264/sps_parser.h>
#include <common_video/h265/h265_common.h>
#include <modules/video_coding/h264_sprop_parameter_sets.h>
#include <rtc_base/logging.h>
#include <rtc_base/time_utils.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace webrtc {
namespace {

constexpr uint8_t kStartCode[] = {0, 0, 0, 1};
constexpr int kH264Idr = 5;
constexpr int kH264Sps = 7;
constexpr int kH264Pps = 8;
constexpr int kH265Vps = 32;
constexpr int kH265Sps = 33;
constexpr int kH265Pps = 34;
constexpr int64_t kHeldBackLimit = 90000;  // one second of the 90 kHz clock
constexpr int64_t kKeyFrameRequestIntervalMs = 2000;
constexpr size_t kMaxRequestEntries = 64;

// The variable is read once per process. With "any", a stream may start at the very packet that
// carries the starting unit; otherwise find_stream_start() first looks for the beginning of its
// picture.
bool packet_mode() {
  static const bool any = [] {
    const char* v = std::getenv("ZORV_H26X_BEGIN");
    return v && std::strcmp(v, "any") == 0;
  }();
  return any;
}

// On unless the variable is exactly "smooth"; also read only once.
bool forced_playout() {
  static const bool on = [] {
    const char* v = std::getenv("ZORV_PLAYOUT");
    return !(v && std::strcmp(v, "smooth") == 0);
  }();
  return on;
}

// The library's buffer refuses to be made from nothing (a zero-capacity buffer fails its checks).
void append(rtc::CopyOnWriteBuffer& out, const uint8_t* data, size_t size) {
  if (size > 0) out.AppendData(data, size);
}

// An aggregation payload (STAP-A, AP) after its `header` bytes: each unit is a 16-bit length and
// the unit; every whole unit gets its start code, one that runs past the end is left out.
void append_aggregated(rtc::CopyOnWriteBuffer& out, const uint8_t* data, size_t size, size_t header) {
  size_t offset = header;
  while (offset + 2 <= size) {
    const size_t unit = (size_t(data[offset]) << 8) | data[offset + 1];
    offset += 2;
    // The loop condition keeps `offset` at or below `size` here, so the subtraction cannot wrap. A
    // unit that is too long pushes `offset` past the end and stops the loop.
    if (unit <= size - offset) {
      append(out, kStartCode, sizeof kStartCode);
      append(out, data + offset, unit);
    }
    offset += unit;
  }
}

// Compares RTP timestamps across the 32-bit wrap: for a = 5 and b = 0xFFFFFFFB the difference is
// 10, so a is ahead. At exactly half the range both directions are equally far, and the larger
// number wins so that only one order holds.
bool ahead_or_at(uint32_t a, uint32_t b) {
  const uint32_t d = a - b;
  if (d < 0x80000000u) return true;
  return d == 0x80000000u && a > b;
}

const RTPVideoHeaderH264* h264_header(const H26xPacketBuffer::Packet& p) {
  return absl::get_if<RTPVideoHeaderH264>(&p.video_header.video_type_header);
}

RTPVideoHeaderH264* h264_header(H26xPacketBuffer::Packet& p) {
  return absl::get_if<RTPVideoHeaderH264>(&p.video_header.video_type_header);
}

const RTPVideoHeaderH265* h265_header(const H26xPacketBuffer::Packet& p) {
  return absl::get_if<RTPVideoHeaderH265>(&p.video_header.video_type_header);
}

// H.265 NAL unit types of a packet: this library's depacketizer lists them in the header, as for
// H.264; a payload that already carries start codes is scanned.
std::vector<int> h265_nalu_types(const H26xPacketBuffer::Packet& p) {
  std::vector<int> types;
  if (const auto* h = h265_header(p); h && h->nalus_length > 0) {
    const size_t n = std::min(h->nalus_length, kMaxNalusPerPacket);
    for (size_t i = 0; i < n; ++i) types.push_back(h->nalus[i].type);
    return types;
  }
  // The type sits in bits 1 to 6 of the first header byte: 0x40 >> 1 gives 32, a VPS.
  const uint8_t* data = p.video_payload.cdata();
  const size_t size = p.video_payload.size();
  for (const auto& index : H265::FindNaluIndices(data, size))
    if (index.payload_start_offset < size) types.push_back((data[index.payload_start_offset] >> 1) & 0x3f);
  return types;
}

bool has_start_code(const rtc::CopyOnWriteBuffer& payload) {
  const uint8_t* d = payload.cdata();
  const size_t n = payload.size();
  return (n >= 3 && d[0] == 0 && d[1] == 0 && d[2] == 1) || (n >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1);
}

// Gives an H.265 payload of this library's depacketizer its start codes: one before a single NAL
// unit and before the first fragment of a fragmented one, one before each unit of an aggregate.
bool fix_h265_packet(H26xPacketBuffer::Packet& packet) {
  const auto* h = h265_header(packet);
  if (!h || has_start_code(packet.video_payload)) return true;
  const uint8_t* data = packet.video_payload.cdata();
  const size_t size = packet.video_payload.size();
  rtc::CopyOnWriteBuffer out;
  switch (h->packetization_type) {
    case kH265SingleNalu:
      append(out, kStartCode, sizeof kStartCode);
      append(out, data, size);
      break;
    case kH265AP:
      append_aggregated(out, data, size, 2);
      break;
    case kH265FU:
      if (h->nalus_length > 0) append(out, kStartCode, sizeof kStartCode);
      append(out, data, size);
      break;
    default:
      return false;
  }
  packet.video_payload = std::move(out);
  return true;
}

// Shared by all buffers of the process and keyed by their address, which is used only as a key and
// not dereferenced.
struct RequestTable {
  std::mutex mutex;
  std::map<const void*, int64_t> last_request_ms;
};

RequestTable& request_table() {
  static RequestTable table;
  return table;
}

}  // namespace

// A refusal leaves the stored time alone, so repeated asking does not prolong the wait: after a
// grant at 0 ms, 1500 is refused and 2000 is granted.
bool h26x_key_frame_request_allowed(const void* buffer) {
  auto& table = request_table();
  std::lock_guard lock(table.mutex);
  const int64_t now = rtc::TimeMillis();
  // Bounds the table by forgetting everything, after which each buffer may ask once more without
  // waiting.
  if (table.last_request_ms.size() > kMaxRequestEntries) table.last_request_ms.clear();
  auto [it, inserted] = table.last_request_ms.try_emplace(buffer, now);
  if (inserted) return true;
  if (now - it->second >= kKeyFrameRequestIntervalMs) {
    it->second = now;
    return true;
  }
  return false;
}

H26xPacketBuffer::H26xPacketBuffer(bool idr_only_keyframes_allowed)
    : idr_only_keyframes_allowed_(idr_only_keyframes_allowed) {
  runs_.fill(kUnset);
}

H26xPacketBuffer::~H26xPacketBuffer() = default;

// The remainder of a negative number is negative in C++, so the size is added and the remainder
// taken again: -1 lands in the last slot.
H26xPacketBuffer::Slot& H26xPacketBuffer::slot(int64_t seq) {
  return slots_[static_cast<size_t>(((seq % kBufferSize) + kBufferSize) % kBufferSize)];
}

const H26xPacketBuffer::Slot& H26xPacketBuffer::slot(int64_t seq) const {
  return slots_[static_cast<size_t>(((seq % kBufferSize) + kBufferSize) % kBufferSize)];
}

// Numbers a whole buffer size apart share a slot, so the stored number has to match as well.
H26xPacketBuffer::Packet* H26xPacketBuffer::holds(int64_t seq) const {
  const Slot& s = slot(seq);
  return s.packet && s.seq == seq ? s.packet.get() : nullptr;
}

size_t H26xPacketBuffer::buffered_packets() const {
  return static_cast<size_t>(std::count_if(slots_.begin(), slots_.end(), [](const Slot& s) { return s.packet != nullptr; }));
}

bool H26xPacketBuffer::any_run_set() const {
  return std::any_of(runs_.begin(), runs_.end(), [](int64_t r) { return r != kUnset; });
}

int64_t H26xPacketBuffer::largest_run() const { return *std::max_element(runs_.begin(), runs_.end()); }

H26xInsertResult H26xPacketBuffer::insert_packet(std::unique_ptr<Packet> packet) {
  if (!packet) return {};
  const int64_t seq = unwrapper_.Unwrap(packet->seq_num);
  Slot& s = slot(seq);
  // An occupied slot is given up only to a packet with a newer timestamp. Duplicates and late
  // packets from an earlier round of the ring are dropped here, before they can disturb a run.
  if (s.packet && ahead_or_at(s.packet->timestamp, packet->timestamp)) return {};
  s.seq = seq;
  s.packet = std::move(packet);
  return find_frames(seq);
}

// Each entry of runs_ is the last number of an unbroken sequence. A packet directly after one
// continues it; any other has to prove that a stream begins at its picture.
H26xInsertResult H26xPacketBuffer::find_frames(int64_t seq) {
  H26xInsertResult result;
  const Packet* p = holds(seq);
  if (!p) return result;

  int run = -1;
  int64_t start = seq;
  for (int i = 0; i < kRuns; ++i) {
    if (runs_[i] != kUnset && runs_[i] == seq - 1) {
      run = i;
      break;
    }
  }
  if (run < 0) {
    auto found = find_stream_start(seq);
    if (!found) {
      // The arriving packet may be the missing neighbour that shows where the next picture begins.
      // find_stream_start() could not accept that picture while the packet before it was absent.
      if (const Packet* next = holds(seq + 1); next && next->timestamp != p->timestamp) found = find_stream_start(seq + 1);
    }
    if (!found) {
      if (!any_run_set()) return result;
      const int64_t m = largest_run();
      const int64_t limit = std::min(seq, m + kBufferSize);
      // Looks for the first packet still held after the furthest run. If 100 ended the run, 101 is
      // lost and 102 has timestamp 1000, a packet stamped 91001 has kept it waiting for 90001
      // ticks and triggers the request. The signed difference keeps older packets from triggering
      // it, and the rate limit is consulted last so that it is not used up needlessly.
      for (int64_t j = m + 1; j <= limit; ++j) {
        const Packet* first_present = holds(j);
        if (!first_present) continue;
        const int32_t held = static_cast<int32_t>(p->timestamp - first_present->timestamp);
        if (held > kHeldBackLimit && h26x_key_frame_request_allowed(this)) {
          RTC_LOG(LS_WARNING) << "Zorv: packet " << m + 1
                              << " did not come, the pictures after it waited for a second: asking for a key frame";
          result.key_frame_needed = true;
        }
        break;
      }
      return result;
    }
    // The start may lie before `seq`, when earlier packets of the same picture were already
    // waiting. Runs are replaced in turn, and the new one is set just before its start so that the
    // loop below advances it.
    start = *found;
    run = next_run_;
    next_run_ = (next_run_ + 1) % kRuns;
    runs_[run] = start - 1;
  }

  for (int64_t j = start; j < start + kBufferSize; ++j) {
    const Packet* packet = holds(j);
    if (!packet) break;
    runs_[run] = j;
    if (packet->marker_bit) {
      // Walks back from the marker to the first packet with the same timestamp. An empty slot also
      // ends the walk, since pictures already handed out leave their slots empty. The bound stops
      // it from going round the ring.
      int64_t k = j;
      bool boundary = false;
      while (k > j - kBufferSize + 1) {
        const Packet* before = holds(k - 1);
        if (!before || before->timestamp != packet->timestamp) {
          boundary = true;
          break;
        }
        --k;
      }
      if (boundary && !maybe_assemble_frame(k, j, result)) return result;
    }
    if (!holds(j + 1)) break;
  }
  return result;
}

// Returns the first packet of the picture containing `seq` if a stream can begin there. A packet
// missing within the part examined means no answer yet; a later arrival triggers another try.
std::optional<int64_t> H26xPacketBuffer::find_stream_start(int64_t seq) const {
  const Packet* p = holds(seq);
  if (!p) return std::nullopt;
  if (packet_mode()) {
    if (beginning_of_stream(*p)) return seq;
    return std::nullopt;
  }
  const uint32_t t = p->timestamp;
  int64_t c = seq;
  while (c > seq - kBufferSize) {
    const Packet* before = holds(c - 1);
    if (!before || before->timestamp != t) break;
    --c;
  }
  // Once a run exists, the packet before the picture must be held and belong to another picture.
  // Otherwise the front of this picture might be lost and `c` only its middle. The very first
  // stream has no such neighbour and is accepted without it.
  if (any_run_set()) {
    const Packet* before = holds(c - 1);
    if (!before || before->timestamp == t) return std::nullopt;
  }
  // The starting unit may come a little after the front: with c = 40 and the SPS in packet 42 the
  // answer is still 40, so the packets ahead of it are kept. Only the first eight packets are
  // searched.
  for (int64_t i = c; i < c + 8; ++i) {
    const Packet* candidate = holds(i);
    if (!candidate || candidate->timestamp != t) return std::nullopt;
    if (beginning_of_stream(*candidate)) return c;
  }
  return std::nullopt;
}

// H.264 can begin at an SPS, or at a bare IDR when those are allowed; H.265 needs a VPS.
bool H26xPacketBuffer::beginning_of_stream(const Packet& packet) const {
  if (packet.codec() == kVideoCodecH264) {
    const auto* h = h264_header(packet);
    if (!h) return false;
    const size_t n = std::min(h->nalus_length, kMaxNalusPerPacket);
    for (size_t i = 0; i < n; ++i)
      if (h->nalus[i].type == kH264Sps) return true;
    if (idr_only_keyframes_allowed_)
      for (size_t i = 0; i < n; ++i)
        if (h->nalus[i].type == kH264Idr) return true;
    return false;
  }
  if (packet.codec() == kVideoCodecH265) {
    for (int type : h265_nalu_types(packet))
      if (type == kH265Vps) return true;
  }
  return false;
}

// The first pass only checks, so a picture that lacks a packet or its parameter sets leaves all
// slots as they were. The second pass rewrites the packets and moves them out in order.
bool H26xPacketBuffer::maybe_assemble_frame(int64_t first, int64_t last, H26xInsertResult& result) {
  bool has_idr = false, has_sps = false, has_pps = false, has_vps = false;
  int width = -1, height = -1;
  for (int64_t i = first; i <= last; ++i) {
    const Packet* packet = holds(i);
    if (!packet) return false;
    if (packet->codec() == kVideoCodecH264) {
      if (const auto* h = h264_header(*packet)) {
        const size_t n = std::min(h->nalus_length, kMaxNalusPerPacket);
        for (size_t k = 0; k < n; ++k) {
          has_idr |= h->nalus[k].type == kH264Idr;
          has_sps |= h->nalus[k].type == kH264Sps;
          has_pps |= h->nalus[k].type == kH264Pps;
        }
      }
      // Tested after each packet, so the parameter sets must arrive in the IDR's packet or an
      // earlier one, not behind it.
      if (has_idr && !idr_only_keyframes_allowed_ && (!has_sps || !has_pps)) return false;
    } else if (packet->codec() == kVideoCodecH265) {
      for (int type : h265_nalu_types(*packet)) {
        // Types 16 to 23 are the H.265 random access range, wider than IDR alone; all of them
        // count as key frames here.
        has_idr |= type >= 16 && type <= 23;
        has_vps |= type == kH265Vps;
        has_sps |= type == kH265Sps;
        has_pps |= type == kH265Pps;
      }
      if (has_idr && (!has_vps || !has_sps || !has_pps)) return false;
    }
    width = std::max(width, packet->width());
    height = std::max(height, packet->height());
  }

  for (int64_t i = first; i <= last; ++i) {
    Slot& s = slot(i);
    Packet& packet = *s.packet;
    // These flags and the size below must be set before the H.264 fix, which reads the
    // first-packet flag and may replace the size with that of the referenced SPS.
    packet.video_header.is_first_packet_in_frame = i == first;
    packet.video_header.is_last_packet_in_frame = i == last;
    // Negative limits mean the sender gave no delay; only then is zero delay filled in. A delay
    // that was sent is kept.
    if (forced_playout() && packet.video_header.playout_delay.min_ms < 0 &&
        packet.video_header.playout_delay.max_ms < 0)
      packet.video_header.playout_delay = VideoPlayoutDelay(0, 0);
    if (i == first) {
      if (width > 0 && height > 0) {
        packet.video_header.width = static_cast<uint16_t>(width);
        packet.video_header.height = static_cast<uint16_t>(height);
      }
      packet.video_header.frame_type = has_idr ? VideoFrameType::kVideoFrameKey : VideoFrameType::kVideoFrameDelta;
    }
    if (packet.codec() == kVideoCodecH264 && !fix_h264_packet(packet)) {
      result.key_frame_needed = true;
      return false;
    }
    if (packet.codec() == kVideoCodecH265 && !fix_h265_packet(packet)) {
      result.key_frame_needed = true;
      return false;
    }
    result.packets.push_back(std::move(s.packet));
  }
  return true;
}

// Adds start codes and, when bare IDR pictures are allowed, resolves the IDR's PPS and SPS. False
// means that the header, packetization type or a needed parameter set is unknown.
bool H26xPacketBuffer::fix_h264_packet(Packet& packet) {
  auto* h = h264_header(packet);
  if (!h) return false;
  rtc::CopyOnWriteBuffer out;
  if (idr_only_keyframes_allowed_) {
    const SpsEntry* prepend_sps = nullptr;
    const PpsEntry* prepend_pps = nullptr;
    int prepend_sps_id = -1, prepend_pps_id = -1;
    const size_t n = std::min(h->nalus_length, kMaxNalusPerPacket);
    for (size_t i = 0; i < n; ++i) {
      const NaluInfo& nalu = h->nalus[i];
      if (nalu.type == kH264Sps) {
        // In-band units record only size and id. The payload stays as insert_sps_pps() left it,
        // and an entry without one is not prepended.
        auto& e = sps_[nalu.sps_id];
        e.width = packet.width();
        e.height = packet.height();
      } else if (nalu.type == kH264Pps) {
        pps_[nalu.pps_id].sps_id = nalu.sps_id;
      } else if (nalu.type == kH264Idr && packet.video_header.is_first_packet_in_frame) {
        if (nalu.pps_id == -1) {
          RTC_LOG(LS_WARNING) << "No PPS id in IDR nalu.";
          return false;
        }
        const auto pps = pps_.find(nalu.pps_id);
        if (pps == pps_.end()) {
          RTC_LOG(LS_WARNING) << "No PPS with id << " << nalu.pps_id << " received";
          return false;
        }
        const auto sps = sps_.find(pps->second.sps_id);
        if (sps == sps_.end()) {
          RTC_LOG(LS_WARNING) << "No SPS with id << " << pps->second.sps_id << " received";
          return false;
        }
        packet.video_header.width = static_cast<uint16_t>(std::max(sps->second.width, 0));
        packet.video_header.height = static_cast<uint16_t>(std::max(sps->second.height, 0));
        if (!sps->second.payload.empty() && !pps->second.payload.empty()) {
          prepend_sps = &sps->second;
          prepend_pps = &pps->second;
          prepend_sps_id = sps->first;
          prepend_pps_id = pps->first;
        }
      }
    }
    if (prepend_sps) {
      append(out, kStartCode, sizeof kStartCode);
      append(out, prepend_sps->payload.data(), prepend_sps->payload.size());
      append(out, kStartCode, sizeof kStartCode);
      append(out, prepend_pps->payload.data(), prepend_pps->payload.size());
      // The record list is bounded; a full list keeps its units and the bytes still lead the picture.
      if (h->nalus_length + 2 <= kMaxNalusPerPacket) {
        h->nalus[h->nalus_length++] = NaluInfo{kH264Sps, prepend_sps_id, -1};
        h->nalus[h->nalus_length++] = NaluInfo{kH264Pps, prepend_sps_id, prepend_pps_id};
      }
    }
  }
  const uint8_t* data = packet.video_payload.cdata();
  const size_t size = packet.video_payload.size();
  switch (h->packetization_type) {
    case kH264SingleNalu:
      append(out, kStartCode, sizeof kStartCode);
      append(out, data, size);
      break;
    case kH264StapA:
      append_aggregated(out, data, size, 1);
      break;
    case kH264FuA:
      // Only the first fragment lists a NAL unit; the later ones continue it and must not get a
      // start code in the middle.
      if (h->nalus_length > 0) append(out, kStartCode, sizeof kStartCode);
      append(out, data, size);
      break;
    default:
      return false;
  }
  packet.video_payload = std::move(out);
  return true;
}

// Padding has no payload, but its number would otherwise look like a loss. Before any run exists
// there is nothing to extend and it is ignored.
H26xInsertResult H26xPacketBuffer::insert_padding(uint16_t sequence_number) {
  if (!any_run_set()) return {};
  const int64_t m = largest_run();
  // Picks the full number nearest to the furthest run: with m = 65534 and sequence number 1, the
  // 16-bit difference is 3 and c becomes 65537. Numbers behind m give a negative difference.
  const int64_t c = m + static_cast<int16_t>(static_cast<uint16_t>(sequence_number - static_cast<uint16_t>(m)));
  int target = -1;
  for (int i = 0; i < kRuns; ++i)
    if (runs_[i] != kUnset && runs_[i] == c - 1) target = i;
  // When no run ends right before the padding, the lowest one gives way.
  if (target < 0) target = static_cast<int>(std::min_element(runs_.begin(), runs_.end()) - runs_.begin());
  runs_[target] = c;
  // The packet after the padding may have been waiting for it; the run now ends at c, so
  // find_frames() continues from there.
  if (holds(c + 1)) return find_frames(c + 1);
  return {};
}

void H26xPacketBuffer::set_sprop_parameter_sets(const std::string& sprop) {
  if (!idr_only_keyframes_allowed_) {
    RTC_LOG(LS_WARNING) << "Ignore sprop parameter sets because IDR only keyframe is not allowed.";
    return;
  }
  H264SpropParameterSets sets;
  if (!sets.DecodeSprop(sprop)) return;
  insert_sps_pps(sets.sps_nalu(), sets.pps_nalu());
}

// Stores both sets or neither. The low five bits of the first byte hold the type, so 0x67 is an
// SPS and 0x68 a PPS.
void H26xPacketBuffer::insert_sps_pps(const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps) {
  if (sps.empty()) {
    RTC_LOG(LS_WARNING) << "SPS size  " << sps.size() << " is smaller than " << 1;
    return;
  }
  if ((sps[0] & 0x1f) != kH264Sps) {
    RTC_LOG(LS_WARNING) << "SPS Nalu header missing";
    return;
  }
  if (pps.empty()) {
    RTC_LOG(LS_WARNING) << "PPS size  " << pps.size() << " is smaller than " << 1;
    return;
  }
  if ((pps[0] & 0x1f) != kH264Pps) {
    RTC_LOG(LS_WARNING) << "PPS Nalu header missing";
    return;
  }
  // The parsers take the data behind the one-byte NAL header, while the stored payload keeps that
  // byte because it is sent after a start code.
  const auto parsed_sps = SpsParser::ParseSps(sps.data() + 1, sps.size() - 1);
  const auto parsed_pps = PpsParser::ParsePps(pps.data() + 1, pps.size() - 1);
  if (!parsed_sps) RTC_LOG(LS_WARNING) << "Failed to parse SPS.";
  if (!parsed_pps) RTC_LOG(LS_WARNING) << "Failed to parse PPS.";
  if (!parsed_sps || !parsed_pps) return;
  auto& s = sps_[static_cast<int>(parsed_sps->id)];
  s.width = static_cast<int>(parsed_sps->width);
  s.height = static_cast<int>(parsed_sps->height);
  s.payload = sps;
  auto& p = pps_[static_cast<int>(parsed_pps->id)];
  p.sps_id = static_cast<int>(parsed_pps->sps_id);
  p.payload = pps;
  RTC_LOG(LS_INFO) << "Inserted SPS id " << parsed_sps->id << " and PPS id " << parsed_pps->id << " (referencing SPS "
                   << parsed_pps->sps_id << ")";
}

}  // namespace webrtc
