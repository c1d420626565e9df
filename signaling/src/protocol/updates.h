/*
 * Defines the value records for changes in speakers, connection quality, stream state and
 * subscriptions. The usual shape is an update holding a list of small entries, which name their
 * participant, track or codec by string. VideoQuality comes from the track header, while the other
 * enumerations used here are declared below.
 */
#pragma once
// Speaker, connection quality, stream state and subscription updates.
#include "protocol/track.h"

namespace livekit_protocol {

// Lost is 3, above Excellent at 2, so the numbers are no scale from bad to good.
enum class ConnectionQuality : std::int32_t { Poor = 0, Good = 1, Excellent = 2, Lost = 3 };
enum class StreamState : std::int32_t { Active = 0, Paused = 1 };
// No enumerator stands for success; a default SubscriptionResponse reads as SeUnknown.
enum class SubscriptionError : std::int32_t { SeUnknown = 0, SeCodecUnsupported = 1, SeTrackNotfound = 2 };
std::string_view enum_name(ConnectionQuality v);
std::string_view enum_name(StreamState v);
std::string_view enum_name(SubscriptionError v);

struct SpeakerInfo {
  std::string sid{};
  // Equality compares floats directly, so a record with a NaN level is unequal even to its own
  // copy.
  float level = 0;
  bool active = false;
  ZORV_PROTO_RECORD(SpeakerInfo);
};

struct SpeakersChanged {
  std::vector<SpeakerInfo> speakers{};
  ZORV_PROTO_RECORD(SpeakersChanged);
};

struct ConnectionQualityInfo {
  std::string participant_sid{};
  ConnectionQuality quality{};
  float score = 0;
  ZORV_PROTO_RECORD(ConnectionQualityInfo);
};

struct ConnectionQualityUpdate {
  std::vector<ConnectionQualityInfo> updates{};
  ZORV_PROTO_RECORD(ConnectionQualityUpdate);
};

struct StreamStateInfo {
  std::string participant_sid{};
  std::string track_sid{};
  // Defaults to Active, the zero value.
  StreamState state{};
  ZORV_PROTO_RECORD(StreamStateInfo);
};

struct StreamStateUpdate {
  std::vector<StreamStateInfo> stream_states{};
  ZORV_PROTO_RECORD(StreamStateUpdate);
};

struct SubscribedQuality {
  VideoQuality quality{};
  bool enabled = false;
  ZORV_PROTO_RECORD(SubscribedQuality);
};

struct SubscribedCodec {
  std::string codec{};
  std::vector<SubscribedQuality> qualities{};
  ZORV_PROTO_RECORD(SubscribedCodec);
};

// Carries qualities for the track and also separate lists per codec; nothing in the record keeps
// the two in agreement.
struct SubscribedQualityUpdate {
  std::string track_sid{};
  std::vector<SubscribedQuality> subscribed_qualities{};
  std::vector<SubscribedCodec> subscribed_codecs{};
  ZORV_PROTO_RECORD(SubscribedQualityUpdate);
};

struct SubscribedAudioCodec {
  std::string codec{};
  bool enabled = false;
  ZORV_PROTO_RECORD(SubscribedAudioCodec);
};

struct SubscribedAudioCodecUpdate {
  std::string track_sid{};
  std::vector<SubscribedAudioCodec> subscribed_audio_codecs{};
  ZORV_PROTO_RECORD(SubscribedAudioCodecUpdate);
};

struct SubscriptionPermissionUpdate {
  std::string participant_sid{};
  std::string track_sid{};
  bool allowed = false;
  ZORV_PROTO_RECORD(SubscriptionPermissionUpdate);
};

struct SubscriptionResponse {
  std::string track_sid{};
  SubscriptionError err{};
  ZORV_PROTO_RECORD(SubscriptionResponse);
};

}  // namespace livekit_protocol
