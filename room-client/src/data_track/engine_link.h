#pragma once
// Where data tracks meet the engine's session: our own "_data_track" channel (received
// packets become remote-manager inputs, and it feeds the session's frame sender) and the
// transport that carries the local manager's outputs through the engine's current session.
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "data_track/local_manager.h"
#include "livekit_ffi/data_channel.h"
#include "rtc_engine/data_channel_sender.h"
#include "rtc_engine/session_event.h"
#include "zorv_rt/mpsc_unbounded.h"
#include "zorv_rt/watch.h"

namespace livekit::rtc_engine {
class RtcEngine;
class RtcSession;
}  // namespace livekit::rtc_engine

namespace livekit::data_track {

using SessionEventSender = zorv_rt::mpsc::UnboundedSender<rtc_engine::SessionEvent>;

// Registers the message callback on a "_data_track" channel: each binary message goes to
// the session's events as a packet for the remote manager; a text message is logged and
// dropped. The result is the channel as a sender's channel (it takes the channel's one
// observer); `on_state` is called on every state change.
std::shared_ptr<rtc_engine::SendChannel> attach_data_track_channel(
    std::shared_ptr<livekit_ffi::DataChannel> channel, zorv_rt::mpsc::WeakUnboundedSender<rtc_engine::SessionEvent> events,
    std::function<void()> on_state = {});

// Carries one output of the local manager through a session: publication requests to the
// server (a publish first gives the "_data_track" channel its chance to open), frames to
// the channel's sender.
boost::asio::awaitable<void> send_local_output(rtc_engine::RtcSession& session, LocalOutput output);

// The room's task under the local manager: its outputs one at a time, in order, through the
// engine's current session. On the close signal the manager is told to shut down.
boost::asio::awaitable<void> local_data_track_task(std::shared_ptr<rtc_engine::RtcEngine> engine,
                                                   zorv_rt::mpsc::Receiver<LocalOutput> outputs,
                                                   zorv_rt::mpsc::Sender<LocalInput> manager,
                                                   zorv_rt::watch::Receiver<bool> close);

}  // namespace livekit::data_track
