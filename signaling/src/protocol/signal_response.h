/*
 * Models a server message as an optional variant whose alternatives pair a protobuf field number
 * with a payload type. The aliases name the pairs, Message lists them in order, and the record
 * holds at most one at a time. The variant index and the field number are separate counts: code
 * that works by position, such as the name list and the mask in the .cpp, depends on the order in
 * Message, while the numbers belong to the wire.
 */
#pragma once
// SignalResponse: one message of the server on the signaling connection, one member per kind.
#include "protocol/join.h"
#include "protocol/session.h"
#include "protocol/updates.h"

namespace livekit_protocol {

// Field numbers run from 1 to 31 without 7, so Leave has index 6 but number 8, and
// GetDataBlobResponse index 29 but number 31. An alias hides a namespace type of the same name
// inside this struct, which is why payloads such as livekit_protocol::RoomUpdate are written
// qualified. Pong carries a bare integer, while PongResp carries the record named Pong.
struct SignalResponse {
  using Join = Member<1, JoinResponse>;
  using Answer = Member<2, SessionDescription>;
  using Offer = Member<3, SessionDescription>;
  using Trickle = Member<4, TrickleRequest>;
  using Update = Member<5, ParticipantUpdate>;
  using TrackPublished = Member<6, TrackPublishedResponse>;
  using Leave = Member<8, LeaveRequest>;
  using Mute = Member<9, MuteTrackRequest>;
  using SpeakersChanged = Member<10, livekit_protocol::SpeakersChanged>;
  using RoomUpdate = Member<11, livekit_protocol::RoomUpdate>;
  using ConnectionQuality = Member<12, ConnectionQualityUpdate>;
  using StreamStateUpdate = Member<13, livekit_protocol::StreamStateUpdate>;
  using SubscribedQualityUpdate = Member<14, livekit_protocol::SubscribedQualityUpdate>;
  using SubscriptionPermissionUpdate = Member<15, livekit_protocol::SubscriptionPermissionUpdate>;
  using RefreshToken = Member<16, std::string>;  // an access token: never shown in the text form
  using TrackUnpublished = Member<17, TrackUnpublishedResponse>;
  using Pong = Member<18, std::int64_t>;
  using Reconnect = Member<19, ReconnectResponse>;
  using PongResp = Member<20, livekit_protocol::Pong>;
  using SubscriptionResponse = Member<21, livekit_protocol::SubscriptionResponse>;
  using RequestResponse = Member<22, livekit_protocol::RequestResponse>;
  using TrackSubscribed = Member<23, livekit_protocol::TrackSubscribed>;
  using RoomMoved = Member<24, RoomMovedResponse>;
  using MediaSectionsRequirement = Member<25, livekit_protocol::MediaSectionsRequirement>;
  using SubscribedAudioCodecUpdate = Member<26, livekit_protocol::SubscribedAudioCodecUpdate>;
  using PublishDataTrackResponse = Member<27, livekit_protocol::PublishDataTrackResponse>;
  using UnpublishDataTrackResponse = Member<28, livekit_protocol::UnpublishDataTrackResponse>;
  using DataTrackSubscriberHandles = Member<29, livekit_protocol::DataTrackSubscriberHandles>;
  using StoreDataBlobResponse = Member<30, livekit_protocol::StoreDataBlobResponse>;
  using GetDataBlobResponse = Member<31, livekit_protocol::GetDataBlobResponse>;
  using Message =
      std::variant<Join, Answer, Offer, Trickle, Update, TrackPublished, Leave, Mute, SpeakersChanged, RoomUpdate,
                   ConnectionQuality, StreamStateUpdate, SubscribedQualityUpdate, SubscriptionPermissionUpdate,
                   RefreshToken, TrackUnpublished, Pong, Reconnect, PongResp, SubscriptionResponse, RequestResponse,
                   TrackSubscribed, RoomMoved, MediaSectionsRequirement, SubscribedAudioCodecUpdate,
                   PublishDataTrackResponse, UnpublishDataTrackResponse, DataTrackSubscriberHandles,
                   StoreDataBlobResponse, GetDataBlobResponse>;
  // Starts out empty, so code must check for a held member before visiting the variant.
  std::optional<Message> message{};
  // Equality compares the held member as well as its payload: an Offer and an Answer with equal
  // descriptions differ.
  ZORV_PROTO_RECORD(SignalResponse);
};

// The text form of a member alone, as a log line shows what the receive task passes on:
// "Join(JoinResponse { .. })"; a refresh token is never shown.
std::string to_text(const SignalResponse::Message& message);

}  // namespace livekit_protocol
