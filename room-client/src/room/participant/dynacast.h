#pragma once
// Dynacast on the publishing side: the media server says which layers of a published video
// track anybody receives, and the sender encodes only those.
#include "protocol/livekit_protocol.h"
#include "room/participant/participant.h"

namespace livekit::room::participant {

// Switches the named track's layers by the update (for the publication's codec when the update
// lists codecs), after merging it into the track's saved flags. Logs and ignores an update
// that names no local video track of this participant.
void apply_subscribed_quality_update(const LocalParticipant& participant,
                                     const livekit_protocol::SubscribedQualityUpdate& update);

// Applies every video track's saved flags again (the engine's new session has new senders).
void refresh_publishing_layers(const LocalParticipant& participant);

}  // namespace livekit::room::participant
