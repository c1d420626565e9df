/*
 * Binds the client's outgoing messages to their protobuf field numbers and turns a whole
 * SignalRequest into bytes. encode_signal_request() hands the request to the generic encode(), so
 * supporting a new message takes a record description and a oneof member, not another encoding
 * function. The oneof lists here carry names only, while their numbers come from the Member types
 * in the header.
 */
#include "protocol/signal_request.h"

#include "protocol/codec_core.h"
#include "protocol/describe.h"

namespace livekit_protocol {

// Numbers may have gaps that must stay open: UpdateTrackSettings goes from 1 to 3. The
// SignalRequest names have to match the Message variant one for one, 22 of each. A name added in
// the middle of one list but not the other would label each later message with its neighbour's
// name.
ZORV_DESCRIBE(UpdateSubscription, "UpdateSubscription", F(track_sids, 1), F(subscribe, 2), F(participant_tracks, 3))
ZORV_DESCRIBE(UpdateTrackSettings, "UpdateTrackSettings", F(track_sids, 1), F(disabled, 3), F(quality, 4),
              F(width, 5), F(height, 6), F(fps, 7), F(priority, 8))
ZORV_DESCRIBE(UpdateVideoLayers, "UpdateVideoLayers", F(track_sid, 1), F(layers, 2))
ZORV_DESCRIBE(TrackPermission, "TrackPermission", F(participant_sid, 1), F(all_tracks, 2), F(track_sids, 3),
              F(participant_identity, 4))
ZORV_DESCRIBE(SubscriptionPermission, "SubscriptionPermission", F(all_participants, 1), F(track_permissions, 2))
ZORV_DESCRIBE(DataChannelInfo, "DataChannelInfo", F(label, 1), F(id, 2), F(target, 3))
ZORV_DESCRIBE(DataChannelReceiveState, "DataChannelReceiveState", F(publisher_sid, 1), F(last_seq, 2))
ZORV_DESCRIBE(SyncState, "SyncState", F(answer, 1), F(subscription, 2), F(publish_tracks, 3), F(data_channels, 4),
              F(offer, 5), F(track_sids_disabled, 6), F(datachannel_receive_states, 7), F(publish_data_tracks, 8),
              F(data_subscription, 9))
ZORV_DESCRIBE(SimulateScenario, "SimulateScenario",
              ONEOF(scenario, {"SpeakerUpdate", "NodeFailure", "Migration", "ServerLeave", "SwitchCandidateProtocol",
                               "SubscriberBandwidth", "DisconnectSignalOnResume",
                               "DisconnectSignalOnResumeNoMessages", "LeaveRequestFullReconnect"}))
ZORV_DESCRIBE(Ping, "Ping", F(timestamp, 1), F(rtt, 2))
ZORV_DESCRIBE(SignalRequest, "SignalRequest",
              ONEOF(message, {"Offer", "Answer", "Trickle", "AddTrack", "Mute", "Subscription", "TrackSetting",
                              "Leave", "UpdateLayers", "SubscriptionPermission", "SyncState", "Simulate", "Ping",
                              "UpdateMetadata", "PingReq", "UpdateAudioTrack", "UpdateVideoTrack",
                              "PublishDataTrack", "UnpublishDataTrack", "UpdateDataSubscription", "StoreDataBlob",
                              "GetDataBlob"}))

Bytes encode_signal_request(const SignalRequest& request) { return encode(request); }

}  // namespace livekit_protocol
