#pragma once
#include <string>

namespace livekit::data_stream {

// A version 4 UUID from the operating system's random source, lower-case 8-4-4-4-12.
// Ends the process when the random source fails: ids must never repeat.
std::string new_stream_id();

}  // namespace livekit::data_stream
