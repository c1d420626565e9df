/*
 * Builds the full packet list for one outgoing stream and sends nothing itself. The public text
 * and byte builders both end in one shared routine, which works out who will receive the stream,
 * derives from their abilities whether content may be inlined and compressed, and then takes one
 * of two paths. The short path returns a single header packet carrying the content. The long path
 * returns header, numbered chunks and trailer in that order, all under one stream id and one
 * destination list.
 */
#include "data_stream/outgoing_text_stream.h"

#include <algorithm>

#include "data_stream/deflate_raw.h"
#include "data_stream/stream_uuid.h"
#include "protocol/codec.h"

namespace livekit::data_stream {

using livekit_protocol::Bytes;
using livekit_protocol::ClientCapability;
using livekit_protocol::DataPacket;

namespace {

DataPacket reliable_packet(DataPacket::Value value, const std::vector<std::string>& destinations) {
  DataPacket p;
  p.kind = DataPacket::Kind::Reliable;
  p.destination_identities = destinations;
  p.value = std::move(value);
  return p;
}

// UTF-8 bytes 0x80 to 0xBF continue a character, so a cut just before one would split it.
bool is_continuation(std::uint8_t b) { return b >= 0x80 && b <= 0xBF; }

// Cuts `content` into chunk contents; text is cut only where a character ends.
std::vector<Bytes> cut_chunks(const Bytes& content, bool compressed) {
  std::vector<Bytes> chunks;
  std::size_t pos = 0;
  while (pos < content.size()) {
    std::size_t remaining = content.size() - pos;
    std::size_t len = std::min(remaining, kChunkBytes);
    // The last piece needs no adjustment, and the size test also keeps the index below in range.
    // The cut moves back until the byte after it starts a character: with a three-byte character
    // at offset 14,999, bytes 15,000 and 15,001 are continuations, so this chunk ends at 14,999
    // and the character opens the next one. Compressed content has no characters to respect and is
    // cut at full size.
    if (!compressed && remaining > kChunkBytes) {
      std::size_t cut = kChunkBytes;
      while (cut > 0 && is_continuation(content[pos + cut])) --cut;
      len = cut == 0 ? kChunkBytes : cut;  // no character boundary at all: malformed text, cut anyway
    }
    chunks.emplace_back(content.begin() + static_cast<std::ptrdiff_t>(pos),
                        content.begin() + static_cast<std::ptrdiff_t>(pos + len));
    pos += len;
  }
  // Empty content gives no chunks, so such a stream on the long path is only header and trailer.
  return chunks;
}

}  // namespace

namespace {

// What tells a text stream from a byte stream on the wire.
struct StreamKind {
  bool text = true;
  std::string name;  // byte streams only
};

// Shared by both builders; byte content arrives as a string_view too, and `kind` decides the
// header type, the mime type and whether cuts respect characters.
std::expected<TextStreamBatch, DataStreamError> build_stream(std::string_view text, const StreamKind& kind,
                                                             const TextStreamOptions& options,
                                                             const ReceiverLookup& receivers, std::int64_t now_ms) {
  std::string stream_id = options.stream_id ? *options.stream_id : new_stream_id();

  // Used only to ask about abilities. The packets carry the caller's own list, so an empty list
  // stays empty in them.
  std::vector<std::string> targets =
      options.destination_identities.empty() ? receivers.all_identities() : options.destination_identities;
  // One target at protocol 1 or below rules out inlining for the whole stream. With no targets at
  // all, all_of is true and both abilities count as present.
  bool inline_ok = std::all_of(targets.begin(), targets.end(),
                               [&](const std::string& id) { return receivers.client_protocol(id) > 1; });
  // Compression also requires inline_ok, so a target that lists the deflate capability but reports
  // protocol 1 still gets plain content.
  bool compress_ok = inline_ok && std::all_of(targets.begin(), targets.end(), [&](const std::string& id) {
                       auto caps = receivers.capabilities(id);
                       return std::find(caps.begin(), caps.end(), ClientCapability::CapCompressionDeflateRaw) !=
                              caps.end();
                     });

  Bytes raw(text.begin(), text.end());
  Bytes content = raw;
  bool compressed = false;
  if (options.compression_allowed.value_or(true) && compress_ok) {
    // Packed content is used only when strictly smaller; a failed deflate or an equal size leaves
    // the raw bytes in place.
    if (auto packed = deflate_raw(raw); packed && packed->size() < raw.size()) {
      content = std::move(*packed);
      compressed = true;
    }
  }

  livekit_protocol::DataStreamHeader header;
  header.stream_id = stream_id;
  header.timestamp = now_ms;
  header.topic = options.topic;
  header.mime_type = kind.text ? "text/plain" : "application/octet-stream";
  // Counts the bytes before compression, so for packed content it differs from the sum of the
  // chunk sizes.
  header.total_length = raw.size();
  header.attributes = options.attributes;
  header.compression =
      compressed ? livekit_protocol::DataStreamCompression::DeflateRaw : livekit_protocol::DataStreamCompression::None;
  if (kind.text) {
    livekit_protocol::TextHeader text_header;
    text_header.attached_stream_ids = options.attached_stream_ids;
    header.content_header = livekit_protocol::DataStreamHeader::TextHeader{std::move(text_header)};
  } else {
    livekit_protocol::ByteHeader byte_header;
    byte_header.name = kind.name;
    header.content_header = livekit_protocol::DataStreamHeader::ByteHeader{std::move(byte_header)};
  }

  TextStreamBatch batch;
  batch.info = TextStreamInfo{stream_id, options.topic, now_ms, raw.size(), options.attributes};
  const auto& dest = options.destination_identities;

  // A text stream with attached stream ids takes the long path whatever its size. Those ids are
  // not put in a byte header, so they do not hold a byte stream back.
  if (inline_ok && (!kind.text || options.attached_stream_ids.empty())) {
    header.inline_content = content;
    auto packet = reliable_packet(DataPacket::StreamHeader{header}, dest);
    // The limit applies to the whole encoded packet, not to the content alone, so content slightly
    // under 15,000 bytes can still need chunks.
    if (livekit_protocol::encode(packet).size() <= kMaxHeaderPacketBytes) {
      batch.packets.push_back(std::move(packet));
      return batch;
    }
    // Without this the content would travel in the header and again in the chunks.
    header.inline_content.reset();
  }

  auto header_packet = reliable_packet(DataPacket::StreamHeader{std::move(header)}, dest);
  // Content is gone by now, so only the remaining fields, such as a long topic or many attributes,
  // can exceed the limit, and chunking cannot help with those.
  if (livekit_protocol::encode(header_packet).size() > kMaxHeaderPacketBytes)
    return std::unexpected(DataStreamError(DataStreamError::Kind::HeaderTooLarge));
  batch.packets.push_back(std::move(header_packet));

  // Chunks and trailer are addressed like the header: a private stream stays private.
  std::uint64_t index = 0;
  for (auto& piece : cut_chunks(content, compressed || !kind.text)) {
    livekit_protocol::DataStreamChunk chunk;
    chunk.stream_id = stream_id;
    chunk.chunk_index = index++;
    chunk.content = std::move(piece);
    batch.packets.push_back(reliable_packet(DataPacket::StreamChunk{std::move(chunk)}, dest));
  }
  livekit_protocol::DataStreamTrailer trailer;
  trailer.stream_id = stream_id;
  batch.packets.push_back(reliable_packet(DataPacket::StreamTrailer{std::move(trailer)}, dest));
  return batch;
}

}  // namespace

std::expected<TextStreamBatch, DataStreamError> build_text_stream(std::string_view text,
                                                                   const TextStreamOptions& options,
                                                                   const ReceiverLookup& receivers,
                                                                   std::int64_t now_ms) {
  return build_stream(text, StreamKind{}, options, receivers, now_ms);
}

std::expected<TextStreamBatch, DataStreamError> build_byte_stream(std::span<const std::uint8_t> data,
                                                                   std::string name,
                                                                   const TextStreamOptions& options,
                                                                   const ReceiverLookup& receivers,
                                                                   std::int64_t now_ms) {
  // Any ".." is refused, even inside a name such as "a..b", and this happens before any packet is
  // built.
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos || name == ".." ||
      name.find("..") != std::string::npos)
    return std::unexpected(DataStreamError(DataStreamError::Kind::InvalidFileName));
  std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
  return build_stream(bytes, StreamKind{false, std::move(name)}, options, receivers, now_ms);
}

}  // namespace livekit::data_stream
