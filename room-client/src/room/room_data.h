#pragma once
// What the room sends to other participants besides media: data packets, chat messages,
// keypad digits, transcriptions and procedure calls.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rtc_engine/session_event.h"

namespace livekit::room {

// A data packet for other participants; everyone in the room when no destination is given.
struct DataPublish {
  std::vector<std::uint8_t> payload;
  std::optional<std::string> topic;
  bool reliable = true;
  std::vector<std::string> destination_identities;
};

// A chat message; everyone in the room when no destination is given.
struct ChatPublish {
  std::string message;
  std::vector<std::string> destination_identities;
  // Set to edit or delete an earlier message of ours: its id and original time.
  std::optional<std::string> id;
  std::optional<std::int64_t> timestamp;
  bool deleted = false;
};

// A transcription of a participant's track, as an agent publishes it.
struct TranscriptionPublish {
  std::string participant_identity;
  std::string track_sid;
  std::vector<rtc_engine::TranscriptionSegment> segments;
};

// How a procedure-call request travels: a single data packet (version 1, payload up to
// 15,360 bytes) or a text data stream (version 2).
enum class RpcRequestForm { Packet, Stream };

struct PerformRpcParams {
  std::string destination_identity;
  std::string method;
  std::string payload;
  // How long the callee's handler may take, counted from the call.
  std::chrono::milliseconds response_timeout{15'000};
  // By default the stream form when the callee's client reads data streams, else a packet.
  std::optional<RpcRequestForm> form;
};

struct RpcCallLimits {
  // How long the callee has to acknowledge a request before the call fails with 1501.
  std::chrono::milliseconds ack_timeout{7'000};
};

}  // namespace livekit::room
