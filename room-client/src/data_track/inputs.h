#pragma once
// What the engine hands the data-track managers: the server's answers to publications, the
// participants' published data tracks, the subscriber handle table and received packets.
// Each is a plain copyable value, carried inside the engine's LocalDataTrackInput and
// RemoteDataTrackInput events.
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "data_track/types.h"

namespace livekit::data_track {

namespace engine_input {
// The server accepted a publication.
struct PublishAccepted {
  lp::DataTrackInfo info;
};
// The server refused a publication.
struct PublishRefused {
  Handle handle = 0;
  PublishError error;
};
// A publication ended at the server.
struct Unpublished {
  Handle handle = 0;
};

// The data tracks of one participant, whole: tracks missing from the list are gone.
struct ParticipantTracks {
  std::string identity;
  std::string sid;
  bool disconnected = false;
  std::vector<DataTrackInfo> tracks;
};
struct ParticipantUpdate {
  std::vector<ParticipantTracks> participants;
};
// The subscriber handles the server uses for our subscriptions, whole.
struct SubscriberHandles {
  std::map<Handle, std::string> track_sids;
};
struct PacketReceived {
  std::vector<std::uint8_t> bytes;
};
}  // namespace engine_input

using EngineLocalInput =
    std::variant<engine_input::PublishAccepted, engine_input::PublishRefused, engine_input::Unpublished>;
using EngineRemoteInput =
    std::variant<engine_input::ParticipantUpdate, engine_input::SubscriberHandles, engine_input::PacketReceived>;

// The data tracks the participants publish, without the local participant's. Fails on a
// record the managers cannot use (a track sid that is not a data-track sid).
std::expected<engine_input::ParticipantUpdate, std::string> participant_tracks(
    const std::vector<lp::ParticipantInfo>& participants, std::string_view local_identity);

// The local manager's input in a server message, if it carries one; an error for a message
// that names an impossible handle.
std::expected<std::optional<EngineLocalInput>, std::string> local_input_of(const lp::SignalResponse::Message& m);
// The remote manager's input in a server message (participant updates and the handle table).
std::expected<std::optional<EngineRemoteInput>, std::string> remote_input_of(const lp::SignalResponse::Message& m,
                                                                            std::string_view local_identity);

// The request that publishes or unpublishes a track, and the one that starts or ends a
// subscription.
lp::SignalRequest publish_request(Handle handle, const DataTrackOptions& options, bool encrypted);
lp::SignalRequest unpublish_request(Handle handle);
lp::SignalRequest subscription_request(const std::string& track_sid, bool subscribe);

}  // namespace livekit::data_track
