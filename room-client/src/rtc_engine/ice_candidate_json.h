#pragma once
// The JSON form of a trickled ICE candidate.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace livekit::rtc_engine {

// A trickled candidate's JSON form: an object with "sdpMid", "sdpMLineIndex" and "candidate"
// (other keys skipped, none twice) or an array of the three in that order.
struct IceCandidateJson {
  std::string sdp_mid;
  int32_t sdp_mline_index = 0;
  std::string candidate;
};
std::optional<IceCandidateJson> read_ice_candidate_json(std::string_view text);

// The compact form sent to the server: keys "sdpMid", "sdpMLineIndex", "candidate" in this order.
std::string write_ice_candidate_json(const IceCandidateJson& candidate);

}  // namespace livekit::rtc_engine
