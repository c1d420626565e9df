#pragma once
// The records of data tracks: what a track is, a frame, the options of a publication and
// the errors of publishing, pushing and subscribing.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "data_track/packet.h"
#include "protocol/livekit_protocol.h"

namespace livekit::data_track {

namespace lp = livekit_protocol;

// One application frame of a data track.
struct DataTrackFrame {
  std::vector<std::uint8_t> payload;
  std::optional<std::uint64_t> user_timestamp;
};

struct DataTrackOptions {
  std::string name;
  std::optional<lp::DataTrackFrameEncoding> frame_encoding;
  std::optional<lp::DataTrackSchemaId> schema;
};

// A data track as the room knows it: one of ours or one another participant publishes.
struct DataTrackInfo {
  std::string sid;  // "DTR_..." once the server has accepted the publication
  std::string name;
  Handle handle = 0;  // the publisher's handle (local tracks only)
  bool encrypted = false;
  std::optional<lp::DataTrackFrameEncoding> frame_encoding;
  std::optional<lp::DataTrackSchemaId> schema;
  std::string publisher_identity;
  std::string publisher_sid;
};

struct PublishError {
  enum class Kind { NotAllowed, InvalidName, DuplicateName, Timeout, LimitReached, Closed, Internal };
  Kind kind = Kind::Internal;
  std::string message;  // the server's text for an internal failure
  std::string to_string() const;
  bool operator==(const PublishError&) const = default;
};

struct PushFrameError {
  enum class Kind { NotPublished, QueueFull, TooLarge, Encryption };
  Kind kind = Kind::NotPublished;
  std::string message;
  std::string to_string() const;
};

struct SubscribeError {
  enum class Kind { Unpublished, Timeout, Closed };
  Kind kind = Kind::Closed;
  std::string to_string() const;
};

// An encrypted frame body and the header that opens it again.
struct SealedFrame {
  std::vector<std::uint8_t> data;
  std::vector<std::uint8_t> iv;
  std::uint8_t key_index = 0;
};
// Given by an encrypted room: the local participant's sealing, and the opening of a frame
// for the identity that sent it.
using FrameEncryptor = std::function<std::expected<SealedFrame, std::string>(const std::vector<std::uint8_t>&)>;
using FrameDecryptor =
    std::function<std::expected<std::vector<std::uint8_t>, std::string>(const SealedFrame&, const std::string&)>;

// Sids of data tracks: the server's "DTR_" names.
inline bool is_data_track_sid(std::string_view sid) { return sid.size() > 4 && sid.starts_with("DTR_"); }

lp::DataTrackInfo to_protocol(const DataTrackInfo& info);

}  // namespace livekit::data_track
