#pragma once
// The records of the session's three publishing slots. Each slot holds at most one record; its
// first field is the room it belongs to. The owners of the microphone, the shared screen and the
// camera extend their records; the session itself reads only what is declared here.
//
// Threads: plain records; each slot is a Guarded value of its part (OwnMicrophone, OwnScreen,
// OwnCamera; lock order: guarded.h).
// Cancellation: nothing awaits. Errors: none.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "audio/audio_engine.h"
#include "livekit_ffi/audio_track_source.h"
#include "room/track/track.h"
#include "session/picture_channel.h"
#include "session/screen_share_types.h"

namespace livekit::room {
class Room;
}

namespace zorv_call::session {

// Each record also names the very room it publishes in: a newer connect of the same name
// replaces that room, and the record goes with it.

// The one published microphone of the session. Dropping it closes the microphone on the audio
// thread once nobody else holds its `Microphone` handle (a command asking the audio thread
// about it holds one meanwhile, outside the slot's lock).
struct MicrophonePublication {
  std::string room;
  livekit::room::track::LocalAudioTrack track;
  std::shared_ptr<Microphone> microphone;
  uint32_t rate = 48000;  // what the microphone delivers
  std::shared_ptr<livekit_ffi::AudioTrackSource> source;
  std::optional<std::string> sid;
  uint64_t bitrate = 0;  // asked for; 0: the publish path's default
  bool red = false;
  std::weak_ptr<livekit::room::Room> handle;
};

// The own shared screen: what leaving and the event loop need of it. Dropping the record ends the
// capture through `stop`.
struct ScreenShareRecord {
  std::string room;
  std::string sid;                        // the screen track
  std::optional<std::string> sound_sid;   // the screen's sound track, when it has one
  std::optional<PictureReceiver> pictures;  // the captured pictures, for watch_video
  std::shared_ptr<void> stop;             // what ends the capture when released
  ShareParts parts;                       // the capture's flags, source and settings
  std::weak_ptr<livekit::room::Room> handle;
};

// The own camera; dropping the record stops the capture through `stop`.
struct CameraRecord {
  std::string room;
  std::string sid;
  std::shared_ptr<void> stop;
  uint64_t generation = 0;  // the camera command that started it
  std::weak_ptr<livekit::room::Room> handle;
};

}  // namespace zorv_call::session
