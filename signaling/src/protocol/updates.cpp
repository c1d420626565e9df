/*
 * Supplies the enumerator names and descriptor tables for the speaker, quality, stream state and
 * subscription records. Update records such as SpeakersChanged mostly wrap a list whose element
 * type has a table of its own. SubscribedQualityUpdate goes a level deeper, as its codecs hold
 * lists of qualities.
 */
#include "protocol/updates.h"

#include "protocol/describe.h"

namespace livekit_protocol {

// Names follow the enumerators' values from 0, so "Lost" stands for 3. Reordering this list
// without the header would put wrong names in the texts.
ZORV_ENUM_NAMES(ConnectionQuality, "Poor", "Good", "Excellent", "Lost")
ZORV_ENUM_NAMES(StreamState, "Active", "Paused")
ZORV_ENUM_NAMES(SubscriptionError, "SeUnknown", "SeCodecUnsupported", "SeTrackNotfound")

ZORV_DESCRIBE(SpeakerInfo, "SpeakerInfo", F(sid, 1), F(level, 2), F(active, 3))
ZORV_DESCRIBE(SpeakersChanged, "SpeakersChanged", F(speakers, 1))
ZORV_DESCRIBE(ConnectionQualityInfo, "ConnectionQualityInfo", F(participant_sid, 1), F(quality, 2), F(score, 3))
ZORV_DESCRIBE(ConnectionQualityUpdate, "ConnectionQualityUpdate", F(updates, 1))
ZORV_DESCRIBE(StreamStateInfo, "StreamStateInfo", F(participant_sid, 1), F(track_sid, 2), F(state, 3))
ZORV_DESCRIBE(StreamStateUpdate, "StreamStateUpdate", F(stream_states, 1))
ZORV_DESCRIBE(SubscribedQuality, "SubscribedQuality", F(quality, 1), F(enabled, 2))
ZORV_DESCRIBE(SubscribedCodec, "SubscribedCodec", F(codec, 1), F(qualities, 2))
ZORV_DESCRIBE(SubscribedQualityUpdate, "SubscribedQualityUpdate", F(track_sid, 1), F(subscribed_qualities, 2),
              F(subscribed_codecs, 3))
ZORV_DESCRIBE(SubscribedAudioCodec, "SubscribedAudioCodec", F(codec, 1), F(enabled, 2))
ZORV_DESCRIBE(SubscribedAudioCodecUpdate, "SubscribedAudioCodecUpdate", F(track_sid, 1),
              F(subscribed_audio_codecs, 2))
ZORV_DESCRIBE(SubscriptionPermissionUpdate, "SubscriptionPermissionUpdate", F(participant_sid, 1), F(track_sid, 2),
              F(allowed, 3))
ZORV_DESCRIBE(SubscriptionResponse, "SubscriptionResponse", F(track_sid, 1), F(err, 2))

}  // namespace livekit_protocol
