/*
 * Wraps the library's parsed SDP and ICE objects: text is parsed on the way in and serialised
 * again on request. Both create functions report a parse failure by throwing inside
 * error_returning, whose result carries the error text in place of an object.
 */
#include "livekit_ffi/session_description.h"

#include "livekit_ffi/rtc_error.h"

namespace livekit_ffi {

std::string SessionDescription::stringify() const {
  std::string sdp;
  desc_->ToString(&sdp);
  return sdp;
}

std::unique_ptr<webrtc::SessionDescriptionInterface> SessionDescription::clone_rtc() const {
  // Without a direct copy, the description is serialised and parsed again; the type goes
  // separately because SDP text does not state it.
  if (auto copy = desc_->Clone()) return copy;
  return webrtc::CreateSessionDescription(desc_->GetType(), stringify());
}

std::unique_ptr<SessionDescription> SessionDescription::clone() const {
  return std::make_unique<SessionDescription>(clone_rtc());
}

std::string IceCandidate::candidate() const {
  std::string line;
  // After take() the pointer is null and the answer is an empty string.
  if (candidate_) candidate_->ToString(&line);
  return line;
}

std::expected<std::unique_ptr<SessionDescription>, std::string> create_session_description(SdpType type,
                                                                                           const std::string& sdp) {
  return error_returning([&] {
    webrtc::SdpParseError error;
    // The cast needs SdpType to number its values as the library does; sdp_type() relies on the
    // same match in reverse.
    auto desc = webrtc::CreateSessionDescription(static_cast<webrtc::SdpType>(type), sdp, &error);
    if (!desc) throw_sdp_parse_error({error.line, error.description});
    return std::make_unique<SessionDescription>(std::move(desc));
  });
}

std::expected<std::shared_ptr<IceCandidate>, std::string> create_ice_candidate(const std::string& sdp_mid,
                                                                               int32_t sdp_mline_index,
                                                                               const std::string& sdp) {
  return error_returning([&] {
    webrtc::SdpParseError error;
    std::unique_ptr<webrtc::IceCandidateInterface> candidate(
        webrtc::CreateIceCandidate(sdp_mid, sdp_mline_index, sdp, &error));
    if (!candidate) throw_sdp_parse_error({error.line, error.description});
    // Shared ownership means a take() through one holder empties the candidate for all.
    return std::make_shared<IceCandidate>(std::move(candidate));
  });
}

}  // namespace livekit_ffi
