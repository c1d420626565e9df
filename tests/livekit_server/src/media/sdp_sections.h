#pragma once
// What the server needs to know of a peer's session description, section by section: the
// media kind, the mid, which way media flows, and the simulcast layers (rids) offered.
#include <string>
#include <string_view>
#include <vector>

namespace livekit_test::media {

struct SdpSection {
  std::string kind;       // "audio", "video", "application"
  std::string mid;
  std::string direction;  // "sendrecv", "sendonly", "recvonly", "inactive"
  bool rejected = false;  // port 0
  std::vector<std::string> send_rids;  // "a=rid:<id> send", in order

  // Whether the peer sends media in this section.
  bool peer_sends() const { return !rejected && (direction == "sendrecv" || direction == "sendonly"); }
  // Whether the peer wants to receive media in this section.
  bool peer_receives() const { return !rejected && (direction == "sendrecv" || direction == "recvonly"); }
};

std::vector<SdpSection> sdp_sections(std::string_view sdp);

// The answer with receive-side simulcast accepted for every offered section that sends
// layers: "a=rid:<id> recv" for each and "a=simulcast:recv <ids>" added to the answer's
// section of the same mid (when it does not have them already).
std::string accept_simulcast(std::string_view answer, const std::vector<SdpSection>& offer);

}  // namespace livekit_test::media
