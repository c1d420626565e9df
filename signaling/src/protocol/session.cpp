/*
 * Names the session enums and binds the session, track, region, leave and response records to
 * their protobuf field numbers. An SDP can carry ICE passwords, so it is described with
 * kRedactedSdp to keep them out of the text form. RequestResponse gives only names for its oneof:
 * the numbers 4 to 11 come from the Member types in its Request variant, and the names must stay
 * in that variant's order.
 */
#include "protocol/session.h"

#include "protocol/describe.h"

namespace livekit_protocol {

using wire::kRedactedSdp;

// These three enums run from 0 without gaps, so "InvalidRequest", the twelfth name, stands for 11.
// FN replaces F below where the text form uses a name other than the member's, such as "r#final"
// for final.
ZORV_ENUM_NAMES(SignalTarget, "Publisher", "Subscriber")
ZORV_ENUM_NAMES(LeaveRequest::Action, "Disconnect", "Resume", "Reconnect")
ZORV_ENUM_NAMES(RequestResponse::Reason, "Ok", "NotFound", "NotAllowed", "LimitExceeded", "Queued", "UnsupportedType",
                "UnclassifiedError", "InvalidHandle", "InvalidName", "DuplicateHandle", "DuplicateName",
                "InvalidRequest")

ZORV_DESCRIBE(SessionDescription, "SessionDescription", FN(type, 1, "r#type"), F(sdp, 2, kRedactedSdp), F(id, 3),
              F(mid_to_track_id, 4))
ZORV_DESCRIBE(TrickleRequest, "TrickleRequest", F(candidate_init, 1), F(target, 2), FN(final, 3, "r#final"))
ZORV_DESCRIBE(ParticipantUpdate, "ParticipantUpdate", F(participants, 1))
ZORV_DESCRIBE(TrackPublishedResponse, "TrackPublishedResponse", F(cid, 1), F(track, 2))
ZORV_DESCRIBE(TrackUnpublishedResponse, "TrackUnpublishedResponse", F(track_sid, 1))
ZORV_DESCRIBE(TrackSubscribed, "TrackSubscribed", F(track_sid, 1))
ZORV_DESCRIBE(MuteTrackRequest, "MuteTrackRequest", F(sid, 1), F(muted, 2))
ZORV_DESCRIBE(RegionInfo, "RegionInfo", F(region, 1), F(url, 2), F(distance, 3))
ZORV_DESCRIBE(RegionSettings, "RegionSettings", F(regions, 1))
ZORV_DESCRIBE(LeaveRequest, "LeaveRequest", F(can_reconnect, 1), F(reason, 2), F(action, 3), F(regions, 4))
ZORV_DESCRIBE(RoomUpdate, "RoomUpdate", F(room, 1))
ZORV_DESCRIBE(RequestResponse, "RequestResponse", F(request_id, 1), F(reason, 2), F(message, 3),
              ONEOF(request, {"Trickle", "AddTrack", "Mute", "UpdateMetadata", "UpdateAudioTrack",
                              "UpdateVideoTrack", "PublishDataTrack", "UnpublishDataTrack"}))
ZORV_DESCRIBE(MediaSectionsRequirement, "MediaSectionsRequirement", F(num_audios, 1), F(num_videos, 2))

}  // namespace livekit_protocol
