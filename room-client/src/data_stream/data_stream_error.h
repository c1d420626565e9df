/*
 * Holds a failure as a plain value: a kind to branch on and up to two detail texts, which are put
 * into words only when message() is called.
 */
#pragma once
// The error of the data-stream layer, for sending and for reading streams.
#include <string>

namespace livekit::data_stream {

class DataStreamError {
 public:
  enum class Kind {
    AlreadyClosed,
    AbnormalEnd,
    Utf8,
    InvalidHeader,
    MissedChunk,
    LengthExceeded,
    Incomplete,
    SendFailed,
    Io,
    Internal,
    EncryptionTypeMismatch,
    HeaderTooLarge,
    PayloadTooLarge,
    Decompression,
    InvalidFileName,
  };

  explicit DataStreamError(Kind kind, std::string detail = {}, std::string detail2 = {})
      : kind_(kind), detail_(std::move(detail)), detail2_(std::move(detail2)) {}

  Kind kind() const { return kind_; }
  std::string message() const;
  // Details count too: two AbnormalEnd errors with different details are unequal, so compare
  // kind() to test for the category alone.
  bool operator==(const DataStreamError&) const = default;

 private:
  Kind kind_;
  std::string detail_;
  std::string detail2_;
};

}  // namespace livekit::data_stream
