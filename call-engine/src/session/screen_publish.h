#pragma once
// Publishing the own screen as the track "screen_share": the share's start and the codec switch
// publish the same way, one layer at the share's bit rate and frame rate.
//
// Threads: the awaitables run on the asynchronous runtime; can_send_h265_in waits for the
// blocking pool. screen_publish_options is pure.
// Cancellation: run inside the share commands' tasks, which are not cancelled.
// Errors: publish_video answers the room's text; unpublish_quietly logs a refusal and goes on.
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "room/room.h"
#include "session/screen_share_types.h"

namespace zorv_call::session {

using livekit::room::DegradationPreference;
using livekit::room::TrackPublishOptions;
using livekit::room::VideoCodec;
using livekit::room::VideoEncoderBackend;

TrackPublishOptions screen_publish_options(const ShareSettings& settings, VideoCodec codec,
                                           VideoEncoderBackend backend,
                                           std::optional<DegradationPreference> degradation);

struct PublishedVideo {
  livekit::room::track::LocalVideoTrack track;
  std::string sid;
};

// Makes a local video track `name` over the source with the room's factory and publishes it;
// the room's error text when that fails.
boost::asio::awaitable<std::expected<PublishedVideo, std::string>> publish_video(
    std::shared_ptr<livekit::room::Room> room, std::string name,
    std::shared_ptr<livekit_ffi::VideoTrackSource> source, TrackPublishOptions options);

// Whether the screen can go out as H.265 in this room: our encoder makes it and the room's
// factory sends it. Asked on the blocking pool (the first answer probes an encoder); a failed
// probe counts as no.
boost::asio::awaitable<bool> can_send_h265_in(std::shared_ptr<livekit::room::Room> room);

// Unpublishes by sid and waits; the result does not matter to any caller (a refusal is logged).
boost::asio::awaitable<void> unpublish_quietly(std::shared_ptr<livekit::room::Room> room, std::string sid);

}  // namespace zorv_call::session
