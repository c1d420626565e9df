#pragma once
// Installs the pass-through encoder's frame buffer as the video source's pre-encoded path.
namespace livekit_ffi {

// Idempotent; called whenever a factory with our video encoder factory is made.
void install_pre_encoded_buffer_maker();

}  // namespace livekit_ffi
