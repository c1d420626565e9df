/*
 * Builds the readable text for an error from its kind. Only AbnormalEnd, Utf8, Io and
 * EncryptionTypeMismatch include detail texts; for the other kinds a detail given at construction
 * does not show.
 */
#include "data_stream/data_stream_error.h"

namespace livekit::data_stream {

std::string DataStreamError::message() const {
  // Without a default label, compilers that check enum switches can warn when a new kind has no
  // text here.
  switch (kind_) {
    case Kind::AlreadyClosed: return "stream has already been closed";
    case Kind::AbnormalEnd: return "stream closed abnormally: " + detail_;
    case Kind::Utf8: return "UTF-8 decoding error: " + detail_;
    case Kind::InvalidHeader: return "incoming header was invalid";
    case Kind::MissedChunk: return "expected chunk index to be exactly one more than the previous";
    case Kind::LengthExceeded: return "read length exceeded total length specified in stream header";
    case Kind::Incomplete: return "stream data is incomplete";
    case Kind::SendFailed: return "unable to send packet";
    case Kind::Io: return "I/O error: " + detail_;
    case Kind::Internal: return "internal error";
    // The order matters to whoever builds the error: the stream's own type goes first, the type
    // that arrived second.
    case Kind::EncryptionTypeMismatch: return "encryption type mismatch: expected " + detail_ + ", received " + detail2_;
    case Kind::HeaderTooLarge: return "stream header exceeds maximum size";
    case Kind::PayloadTooLarge: return "stream payload exceeds maximum size";
    case Kind::Decompression: return "decompression failed";
    case Kind::InvalidFileName: return "file name must be a plain file name without path separators or '..'";
  }
  return "internal error";
}

}  // namespace livekit::data_stream
