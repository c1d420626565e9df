// Whether a shared screen can go out as H.265: our own encoder must make it and the library
// must be able to send it. Asked once per process (blocking: it probes an encoder).
#pragma once

#include <string>
#include <vector>

namespace livekit_ffi {
class PeerConnectionFactory;
}

namespace zorv_call::video {

bool can_send_h265();

// Whether this factory takes H.265 as a sender's codec: the library accepts codec preferences
// only for codecs it can also receive, so without an H.265 decoder (no NVIDIA card here) a
// factory cannot send H.265 either. Blocking: it asks the factory's signaling thread.
bool factory_takes_h265(const livekit_ffi::PeerConnectionFactory& factory);

// The rule, given whether an H.265 encoder could be made and the library's sender MIME types.
bool h265_sendable(bool encoder_made, const std::vector<std::string>& sender_mime_types);

}  // namespace zorv_call::video
