/*
 * Turns data stream headers, chunks and trailers into readers and events. A header opens a stream
 * and creates a channel whose receiving end goes to the reader; chunks are checked, inflated if
 * needed and sent into it, and a trailer closes it. The open streams, keyed by stream id, are the
 * shared state. Failures reach the reader as a last error item, while packets that match no open
 * stream are only logged. The coroutine at the end feeds one manager from an input queue, one
 * packet at a time.
 */
#include "data_stream/incoming_stream_manager.h"

#include <algorithm>

#include "zorv_rt/log.h"

namespace livekit::data_stream {

using livekit_protocol::DataStreamCompression;
using Kind = DataStreamError::Kind;

namespace {
auto& log() {
  static auto logger = zorv_rt::logger("livekit::room::data_stream");
  return logger;
}
}  // namespace

std::vector<IncomingStreamEvent> IncomingStreamManager::handle_header(const livekit_protocol::DataStreamHeader& header,
                                                                      const std::string& sender,
                                                                      EncryptionType encryption) {
  // A header refused here or below leaves only a log line, since there is no reader yet that could
  // be told.
  if (header.stream_id.empty() || !header.content_header) {
    log()->warn("dropping data stream header from {}: {}", sender, DataStreamError(Kind::InvalidHeader).message());
    return {};
  }
  // Ids are unique across senders: a header reusing an open id is dropped whoever sent it, and the
  // first stream goes on undisturbed.
  if (streams_.contains(header.stream_id)) {
    log()->warn("dropping second header of data stream {} from {}", header.stream_id, sender);
    return {};
  }
  // Counts only this sender's entries, so one participant cannot use up another's allowance. With
  // a limit of 2 and two streams open, a third header is dropped, even one that carries its
  // content inline.
  auto from_sender = std::count_if(streams_.begin(), streams_.end(), [&](const auto& kv) { return kv.second.sender == sender; });
  if (static_cast<std::size_t>(from_sender) >= limits_.max_open_streams_per_sender) {
    log()->warn("dropping data stream {} from {}: too many open streams", header.stream_id, sender);
    return {};
  }

  IncomingStreamInfo info;
  info.stream_id = header.stream_id;
  info.topic = header.topic;
  info.mime_type = header.mime_type;
  info.timestamp = header.timestamp;
  info.total_length = header.total_length;
  info.attributes = header.attributes;
  info.sender_identity = sender;
  if (auto* byte = std::get_if<livekit_protocol::DataStreamHeader::ByteHeader>(&*header.content_header))
    info.name = byte->value.name;
  info.is_text = std::holds_alternative<livekit_protocol::DataStreamHeader::TextHeader>(*header.content_header);

  auto [tx, rx] = zorv_rt::mpsc::unbounded_channel<StreamItem>();
  auto reader = std::make_shared<StreamReader>(info, std::move(rx));

  OpenStream s(tx);
  s.sender = sender;
  s.topic = header.topic;
  s.encryption = encryption;
  s.total_length = header.total_length;
  if (header.compression == DataStreamCompression::DeflateRaw) s.inflater = std::make_unique<RawInflater>();

  std::vector<IncomingStreamEvent> events;
  if (info.is_text)
    events.push_back(TextStreamOpened{reader, header.topic, sender});
  else
    events.push_back(ByteStreamOpened{reader, header.topic, sender});

  if (header.inline_content) {
    // The whole stream travelled in its header: nothing follows.
    auto error = deliver(s, *header.inline_content);
    // No trailer will come, so the completeness checks of handle_trailer are made here, in the
    // same order.
    if (!error && s.inflater && !s.inflater->finished()) error = DataStreamError(Kind::Decompression);
    if (!error && s.total_length && s.received != *s.total_length) error = DataStreamError(Kind::Incomplete);
    // This stream never enters streams_, so end_with cannot report for it. The opening event is
    // still returned, and the reader finds the error in its channel.
    if (error) (void)tx.send(std::unexpected(*error));
    return events;
  }
  streams_.emplace(header.stream_id, std::move(s));
  return events;
}

// Hands one piece of content to the reader, or returns the error and leaves ending the stream to
// the caller. Sizes are counted after decompression, so total_length is compared with the plain
// bytes.
std::optional<DataStreamError> IncomingStreamManager::deliver(OpenStream& s, const livekit_protocol::Bytes& content) {
  livekit_protocol::Bytes plain;
  const livekit_protocol::Bytes* out = &content;
  // What the stream may still add; the min keeps the unsigned subtraction from wrapping. With a
  // limit of 100 and 80 received the cap is 20, and `plain` starts empty, so it bounds this
  // piece's output alone.
  std::size_t cap = limits_.max_stream_bytes - std::min<std::size_t>(s.received, limits_.max_stream_bytes);
  if (s.inflater) {
    switch (s.inflater->feed(content, plain, cap)) {
      case RawInflater::Result::Ok: break;
      case RawInflater::Result::TooLarge: return DataStreamError(Kind::PayloadTooLarge);
      case RawInflater::Result::Corrupt: return DataStreamError(Kind::Decompression);
    }
    out = &plain;
  }
  if (out->size() > cap) return DataStreamError(Kind::PayloadTooLarge);
  s.received += out->size();
  // Checked before sending, so an overlong piece is withheld whole: with a total of 10 and 8
  // received, a piece of 4 makes 12 and none of it is passed on.
  if (s.total_length && s.received > *s.total_length) return DataStreamError(Kind::LengthExceeded);
  // A compressed piece may yield no output yet; the reader gets no empty item for it.
  if (!out->empty()) (void)s.tx.send(*out);  // a reader that is gone no longer cares
  return std::nullopt;
}

// Sends the error before erasing, because dropping the sender alone would look like a normal end.
// References to the entry dangle afterwards, so callers must return without touching it. Later
// chunks for the id are dropped as unknown.
void IncomingStreamManager::end_with(const std::string& stream_id, DataStreamError error) {
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return;
  log()->warn("data stream {} from {} ended: {}", stream_id, it->second.sender, error.message());
  (void)it->second.tx.send(std::unexpected(std::move(error)));
  streams_.erase(it);
}

std::vector<IncomingStreamEvent> IncomingStreamManager::handle_chunk(const livekit_protocol::DataStreamChunk& chunk,
                                                                     const std::string& sender,
                                                                     EncryptionType encryption) {
  auto it = streams_.find(chunk.stream_id);
  // A chunk naming another participant's stream is treated like one for an unknown id, so it can
  // neither add to that stream nor end it.
  if (it == streams_.end() || it->second.sender != sender) {
    log()->debug("dropping chunk of unknown data stream {} from {}", chunk.stream_id, sender);
    return {};
  }
  OpenStream& s = it->second;
  if (encryption != s.encryption) {
    end_with(chunk.stream_id, DataStreamError(Kind::EncryptionTypeMismatch, std::string(enum_name(s.encryption)),
                                              std::string(enum_name(encryption))));
    return {};
  }
  if (chunk.chunk_index < s.next_index) {
    log()->debug("dropping repeated chunk {} of data stream {}", chunk.chunk_index, chunk.stream_id);
    return {};
  }
  // Chunks must arrive without gaps. If index 3 is due, a 2 is dropped as a repeat and the stream
  // lives on, 3 is delivered, and 5 ends the stream.
  if (chunk.chunk_index > s.next_index) {
    end_with(chunk.stream_id, DataStreamError(Kind::MissedChunk));
    return {};
  }
  s.next_index++;
  if (auto error = deliver(s, chunk.content)) {
    end_with(chunk.stream_id, std::move(*error));
    return {};
  }
  // The event carries the chunk as it arrived, still compressed if the stream is, while the reader
  // gets the inflated bytes.
  return {ChunkReceived{chunk, sender, s.topic}};
}

std::vector<IncomingStreamEvent> IncomingStreamManager::handle_trailer(const livekit_protocol::DataStreamTrailer& trailer,
                                                                       const std::string& sender,
                                                                       EncryptionType encryption) {
  auto it = streams_.find(trailer.stream_id);
  if (it == streams_.end() || it->second.sender != sender) {
    log()->debug("dropping trailer of unknown data stream {} from {}", trailer.stream_id, sender);
    return {};
  }
  OpenStream& s = it->second;
  // Copied because the returned event needs the topic after the entry, and `s` with it, has been
  // erased.
  std::string topic = s.topic;
  if (encryption != s.encryption) {
    end_with(trailer.stream_id, DataStreamError(Kind::EncryptionTypeMismatch, std::string(enum_name(s.encryption)),
                                                std::string(enum_name(encryption))));
    return {};
  }
  // Tested before the length, so a compressed stream cut short is reported as a decompression
  // failure and not as Incomplete.
  if (s.inflater && !s.inflater->finished()) {
    end_with(trailer.stream_id, DataStreamError(Kind::Decompression));
    return {};
  }
  // deliver stops only an excess; a shortfall, such as 7 bytes of a promised 10, can be seen only
  // now.
  if (s.total_length && s.received != *s.total_length) {
    end_with(trailer.stream_id, DataStreamError(Kind::Incomplete));
    return {};
  }
  streams_.erase(it);  // dropping the sender ends the reader normally
  return {TrailerReceived{trailer, sender, std::move(topic)}};
}

void IncomingStreamManager::participant_left(const std::string& identity) {
  // The ids are copied first because end_with erases from streams_, which would invalidate the
  // iterator of a loop over it.
  std::vector<std::string> ids;
  for (const auto& [id, s] : streams_)
    if (s.sender == identity) ids.push_back(id);
  for (const auto& id : ids) end_with(id, DataStreamError(Kind::AbnormalEnd, "participant disconnected"));
}

void IncomingStreamManager::shutdown() {
  std::vector<std::string> ids;
  for (const auto& [id, s] : streams_) ids.push_back(id);
  for (const auto& id : ids) end_with(id, DataStreamError(Kind::AbnormalEnd, "room closed"));
}

// Owns the manager and handles each input fully before taking the next, so events leave in the
// order of the packets that caused them.
boost::asio::awaitable<void> run_incoming_stream_manager(zorv_rt::mpsc::UnboundedReceiver<IncomingStreamInput> inputs,
                                                         zorv_rt::mpsc::UnboundedSender<IncomingStreamEvent> events,
                                                         IncomingStreamLimits limits) {
  IncomingStreamManager manager(limits);
  for (;;) {
    auto input = co_await inputs.recv();
    // Inputs queued behind a ShutdownInput are not handled.
    if (!input || std::holds_alternative<ShutdownInput>(*input)) break;
    std::vector<IncomingStreamEvent> out;
    if (auto* h = std::get_if<StreamHeaderInput>(&*input))
      out = manager.handle_header(h->header, h->participant_identity, h->encryption);
    else if (auto* c = std::get_if<StreamChunkInput>(&*input))
      out = manager.handle_chunk(c->chunk, c->participant_identity, c->encryption);
    else if (auto* t = std::get_if<StreamTrailerInput>(&*input))
      out = manager.handle_trailer(t->trailer, t->participant_identity, t->encryption);
    else if (auto* l = std::get_if<ParticipantLeftInput>(&*input))
      manager.participant_left(l->participant_identity);
    for (auto& e : out) (void)events.send(std::move(e));
  }
  // Without this, destroying the manager would drop the senders and unfinished streams would seem
  // to have ended normally.
  manager.shutdown();
}

}  // namespace livekit::data_stream
