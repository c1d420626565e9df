#pragma once
// The receiving end of one incoming data stream. The incoming stream manager feeds it the
// stream's content in order; an error, if any, is the last item.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>

#include "data_stream/data_stream_error.h"
#include "protocol/types.h"
#include "zorv_rt/mpsc_unbounded.h"

namespace livekit::data_stream {

struct IncomingStreamInfo {
  std::string stream_id;
  std::string topic;
  std::string mime_type;
  std::int64_t timestamp = 0;
  std::optional<std::uint64_t> total_length;
  std::map<std::string, std::string> attributes;
  std::string sender_identity;
  bool is_text = false;
  std::string name;  // byte streams only
};

using StreamItem = std::expected<livekit_protocol::Bytes, DataStreamError>;

class StreamReader {
 public:
  StreamReader(IncomingStreamInfo info, zorv_rt::mpsc::UnboundedReceiver<StreamItem> rx)
      : info_(std::move(info)), rx_(std::move(rx)) {}

  const IncomingStreamInfo& info() const { return info_; }

  // The next piece of content, an error that ended the stream, or nullopt at its end.
  boost::asio::awaitable<std::optional<StreamItem>> next();

  // The whole content, refused with PayloadTooLarge past `limit` bytes; a text stream's
  // content must be valid UTF-8.
  boost::asio::awaitable<std::expected<std::string, DataStreamError>> read_all(std::size_t limit = SIZE_MAX);

 private:
  IncomingStreamInfo info_;
  zorv_rt::mpsc::UnboundedReceiver<StreamItem> rx_;
  bool ended_ = false;
};

// Offset of the first byte that breaks UTF-8, or nullopt for valid text.
std::optional<std::size_t> utf8_error_offset(std::string_view text);

}  // namespace livekit::data_stream
