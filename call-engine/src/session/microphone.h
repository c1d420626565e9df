#pragma once
// The microphone's own helpers inside the session: the options it is published with, what
// publishing, switching and the RED switch share to take it down, and its pump's start. Its slot,
// turns and levels are the session's OwnMicrophone (own_microphone.h).
//
// Threads: callable from any thread; the awaitables and start_microphone_pump must run on the
// asynchronous runtime. open_microphone_waiting blocks a thread of the blocking pool, not the runtime.
// Cancellation: the awaitables run in the microphone commands' tasks, which are not cancelled;
// dropped at a wait, take_down_microphone may leave the track published.
// Errors: open_microphone_waiting answers the audio thread's text.
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "room/options/publish_options.h"
#include "session/slots.h"

namespace zorv_call::session {

class CallSession;

// The same for every microphone publication: source microphone, DTX on, mono, the bitrate when
// one was given (else the publish path's default), RED as decided.
livekit::room::TrackPublishOptions microphone_publish_options(uint64_t bitrate, bool red);

// Whether the microphone goes with RED into the room: at least one other participant, and every
// one of them said that it takes RED. A room that is gone gives false.
bool everyone_takes_red(const CallSession& session, const std::string& room);

// Starts the pump from the opened microphone's frames into `source`, which takes frames at
// `rate`; a refused frame takes the microphone of that source down
// (CallSession::end_silent_microphone), on the runtime this is called on. Must run on the
// session's runtime; the pump itself runs among the voice's tasks (voice_tasks.h).
void start_microphone_pump(const std::shared_ptr<CallSession>& session,
                           const std::shared_ptr<livekit_ffi::AudioTrackSource>& source, uint32_t rate,
                           OpenedMicrophone& opened);

// Opens the microphone on the audio thread, waiting on the runtime's blocking pool: the audio
// engine's commands block until the thread answers. `rate`: the rate frames must come at.
boost::asio::awaitable<std::expected<OpenedMicrophone, std::string>> open_microphone_waiting(
    std::shared_ptr<AudioEngine> engine, MicrophoneOptions options, std::optional<uint32_t> rate);

// A record taken out of the slot whose publication is to go: unpublishes its sid from its room
// (when the room is still there; the result is dropped), then closes the microphone by dropping
// the record and tells the page microphone {room, enabled: false}.
boost::asio::awaitable<void> take_down_microphone(std::shared_ptr<CallSession> session, MicrophonePublication record);

}  // namespace zorv_call::session
