/*
 * Describes the one-field record SignalResponse to the codec and gives the text form of a member
 * alone. The describe block lists thirty member names for the one-of group, plus a mask that marks
 * the refresh token. to_text reads the group's field entry from that same descriptor, so member
 * names and mask are kept in one place.
 */
#include "protocol/signal_response.h"

#include "protocol/describe.h"

namespace livekit_protocol {

namespace {
// Bit i stands for variant index i, counted from 0: index 14 gives 16384. The member's field
// number, 16, is a different count.
constexpr std::uint64_t kRefreshTokenMember = std::uint64_t{1} << 14;  // variant index of RefreshToken
// Breaks the build when a change to the variant's order moves RefreshToken, since the mask would
// then mark another member.
static_assert(std::is_same_v<std::variant_alternative_t<14, SignalResponse::Message>, SignalResponse::RefreshToken>);
}  // namespace

// The names follow the order of the alternatives in Message, so a new member needs its name at the
// same position.
ZORV_DESCRIBE(SignalResponse, "SignalResponse",
              ONEOF(message,
                    {"Join",
                     "Answer",
                     "Offer",
                     "Trickle",
                     "Update",
                     "TrackPublished",
                     "Leave",
                     "Mute",
                     "SpeakersChanged",
                     "RoomUpdate",
                     "ConnectionQuality",
                     "StreamStateUpdate",
                     "SubscribedQualityUpdate",
                     "SubscriptionPermissionUpdate",
                     "RefreshToken",
                     "TrackUnpublished",
                     "Pong",
                     "Reconnect",
                     "PongResp",
                     "SubscriptionResponse",
                     "RequestResponse",
                     "TrackSubscribed",
                     "RoomMoved",
                     "MediaSectionsRequirement",
                     "SubscribedAudioCodecUpdate",
                     "PublishDataTrackResponse",
                     "UnpublishDataTrackResponse",
                     "DataTrackSubscriberHandles",
                     "StoreDataBlobResponse",
                     "GetDataBlobResponse"},
                    kRefreshTokenMember))

std::string to_text(const SignalResponse::Message& message) {
  // The group is the record's sole field, hence entry 0.
  const wire::FieldInfo& f = SignalResponse::descriptor().fields[0];
  std::string out;
  wire::FieldCodec<std::optional<SignalResponse::Message>>::text_group(message, f, out);
  return out;
}

}  // namespace livekit_protocol
