#pragma once
// The session's events for the engine (the part the engine handles so far).
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "livekit_ffi/media_stream.h"
#include "livekit_ffi/rtp_objects.h"
#include "protocol/livekit_protocol.h"
#include "rtc_engine/engine_error.h"

namespace livekit::rtc_engine {

struct SessionEvent {
  struct ParticipantUpdate {
    std::vector<livekit_protocol::ParticipantInfo> updates;
  };
  struct Data {
    std::optional<std::string> participant_sid;
    std::optional<std::string> participant_identity;
    std::vector<uint8_t> payload;
    std::optional<std::string> topic;
    DataPacketKind kind = DataPacketKind::Reliable;
    EncryptionType encryption_type = EncryptionType::None;
  };
  // A remote track arrived on the subscriber (or the single) connection.
  struct MediaTrack {
    std::shared_ptr<livekit_ffi::MediaStreamTrack> track;
    std::vector<std::string> stream_ids;
    std::shared_ptr<livekit_ffi::RtpTransceiver> transceiver;
  };
  struct Close {
    std::string source;
    DisconnectReason reason = DisconnectReason::UnknownReason;
    ReconnectReason reconnect_reason = ReconnectReason::RrUnknown;
    LeaveAction action = LeaveAction::Disconnect;
    bool retry_now = false;
  };
  std::variant<ParticipantUpdate, Data, MediaTrack, Close> event;
};

}  // namespace livekit::rtc_engine
