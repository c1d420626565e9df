#pragma once
// Reassembles incoming data streams from their header, chunk and trailer packets and opens
// a reader for each. Parts of a stream count only from the participant that opened it.
#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "data_stream/deflate_raw.h"
#include "data_stream/stream_reader.h"
#include "protocol/data_stream.h"

namespace livekit::data_stream {

struct TextStreamOpened {
  std::shared_ptr<StreamReader> reader;
  std::string topic;
  std::string participant_identity;
};
struct ByteStreamOpened {
  std::shared_ptr<StreamReader> reader;
  std::string topic;
  std::string participant_identity;
};
struct ChunkReceived {
  livekit_protocol::DataStreamChunk chunk;
  std::string participant_identity;
  std::optional<std::string> topic;
};
struct TrailerReceived {
  livekit_protocol::DataStreamTrailer trailer;
  std::string participant_identity;
  std::optional<std::string> topic;
};
using IncomingStreamEvent = std::variant<TextStreamOpened, ByteStreamOpened, ChunkReceived, TrailerReceived>;

struct IncomingStreamLimits {
  // Content of one stream after decompression; guards streams that give no total length
  // and compressed content that expands without bound.
  std::size_t max_stream_bytes = 64 * 1024 * 1024;
  // Streams open at once from one participant.
  std::size_t max_open_streams_per_sender = 256;
};

class IncomingStreamManager {
 public:
  using EncryptionType = livekit_protocol::Encryption::Type;

  explicit IncomingStreamManager(IncomingStreamLimits limits = {}) : limits_(limits) {}

  std::vector<IncomingStreamEvent> handle_header(const livekit_protocol::DataStreamHeader& header,
                                                 const std::string& sender_identity, EncryptionType encryption);
  std::vector<IncomingStreamEvent> handle_chunk(const livekit_protocol::DataStreamChunk& chunk,
                                                const std::string& sender_identity, EncryptionType encryption);
  std::vector<IncomingStreamEvent> handle_trailer(const livekit_protocol::DataStreamTrailer& trailer,
                                                  const std::string& sender_identity, EncryptionType encryption);
  // The participant's open streams end with an error: they can never be completed.
  void participant_left(const std::string& identity);
  // Every open stream ends with an error.
  void shutdown();

  std::size_t open_streams() const { return streams_.size(); }

 private:
  struct OpenStream {
    explicit OpenStream(zorv_rt::mpsc::UnboundedSender<StreamItem> sender_end) : tx(std::move(sender_end)) {}
    std::string sender;
    std::string topic;
    EncryptionType encryption{};
    std::optional<std::uint64_t> total_length;
    std::uint64_t next_index = 0;
    std::uint64_t received = 0;
    std::unique_ptr<RawInflater> inflater;  // set for compressed streams
    zorv_rt::mpsc::UnboundedSender<StreamItem> tx;
  };

  // Passes content to the reader; an error ends and forgets the stream.
  std::optional<DataStreamError> deliver(OpenStream& s, const livekit_protocol::Bytes& content);
  void end_with(const std::string& stream_id, DataStreamError error);

  IncomingStreamLimits limits_;
  std::map<std::string, OpenStream> streams_;
};

// Inputs of the manager's task, in the order the room feeds them.
struct StreamHeaderInput {
  livekit_protocol::DataStreamHeader header;
  std::string participant_identity;
  IncomingStreamManager::EncryptionType encryption{};
};
struct StreamChunkInput {
  livekit_protocol::DataStreamChunk chunk;
  std::string participant_identity;
  IncomingStreamManager::EncryptionType encryption{};
};
struct StreamTrailerInput {
  livekit_protocol::DataStreamTrailer trailer;
  std::string participant_identity;
  IncomingStreamManager::EncryptionType encryption{};
};
struct ParticipantLeftInput {
  std::string participant_identity;
};
struct ShutdownInput {};
using IncomingStreamInput =
    std::variant<StreamHeaderInput, StreamChunkInput, StreamTrailerInput, ParticipantLeftInput, ShutdownInput>;

// Runs the manager until its input channel ends or a shutdown input arrives; the event
// channel closes when it returns.
boost::asio::awaitable<void> run_incoming_stream_manager(zorv_rt::mpsc::UnboundedReceiver<IncomingStreamInput> inputs,
                                                         zorv_rt::mpsc::UnboundedSender<IncomingStreamEvent> events,
                                                         IncomingStreamLimits limits = {});

}  // namespace livekit::data_stream
