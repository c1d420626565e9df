#pragma once
// Turns a text into the data packets of one outgoing data stream: a header with the text
// inline when every receiver reads inline content, otherwise header, chunks and trailer;
// raw DEFLATE where every receiver accepts it and it shortens the text.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "data_stream/data_stream_error.h"
#include "protocol/data_packet.h"
#include "protocol/room.h"

namespace livekit::data_stream {

inline constexpr std::size_t kMaxHeaderPacketBytes = 15'000;
inline constexpr std::size_t kChunkBytes = 15'000;

struct TextStreamOptions {
  std::string topic;
  std::vector<std::string> destination_identities;
  std::map<std::string, std::string> attributes;
  std::optional<std::string> stream_id;
  std::vector<std::string> attached_stream_ids;
  std::optional<bool> compression_allowed;
};

// What the sender knows of the room's remote participants, one lookup at a time.
struct ReceiverLookup {
  std::function<std::int32_t(const std::string& identity)> client_protocol;
  std::function<std::vector<livekit_protocol::ClientCapability>(const std::string& identity)> capabilities;
  std::function<std::vector<std::string>()> all_identities;
};

struct TextStreamInfo {
  std::string id;
  std::string topic;
  std::int64_t timestamp = 0;
  std::uint64_t total_length = 0;
  std::map<std::string, std::string> attributes;
};

struct TextStreamBatch {
  TextStreamInfo info;
  std::vector<livekit_protocol::DataPacket> packets;
};

std::expected<TextStreamBatch, DataStreamError> build_text_stream(std::string_view text,
                                                                   const TextStreamOptions& options,
                                                                   const ReceiverLookup& receivers,
                                                                   std::int64_t now_ms);

// The same for bytes: a byte stream whose header names `name`, a plain file name (no path
// separators, no ".."); content is cut in 15,000-byte chunks wherever it falls.
std::expected<TextStreamBatch, DataStreamError> build_byte_stream(std::span<const std::uint8_t> data,
                                                                   std::string name,
                                                                   const TextStreamOptions& options,
                                                                   const ReceiverLookup& receivers,
                                                                   std::int64_t now_ms);

}  // namespace livekit::data_stream
