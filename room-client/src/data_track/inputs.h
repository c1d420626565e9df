#pragma once
// What the engine hands the data-track managers (the server's answers to publications, the
// participants' published data tracks, the subscriber handle table and received packets),
// and the requests the managers have the engine send.
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "data_track/types.h"
#include "rtc_engine/data_track_io.h"

namespace livekit::data_track {

// The engine's data-track values (rtc_engine/data_track_io.h) are the managers' inputs from
// the engine and the local manager's outputs.
namespace engine_input = rtc_engine::data_track;
using EngineLocalInput = rtc_engine::data_track::LocalInput;
using EngineRemoteInput = rtc_engine::data_track::RemoteInput;

// A refusal of the server as the publisher reads it.
PublishError publish_error_of(const engine_input::PublishRefused& refused);

// The data tracks a participant publishes, as the remote manager keeps them; records whose
// sid is not a data-track sid are left out.
std::vector<DataTrackInfo> published_tracks(const engine_input::ParticipantTracks::Participant& participant);

// The request that publishes or unpublishes a track, and the one that starts or ends a
// subscription.
lp::SignalRequest publish_request(const engine_input::PublishRequest& request);
lp::SignalRequest unpublish_request(Handle handle);
lp::SignalRequest subscription_request(const std::string& track_sid, bool subscribe);

}  // namespace livekit::data_track
