#pragma once
// Session descriptions and ICE candidates as the engine holds them.
#include <api/candidate.h>
#include <api/jsep.h>

#include <expected>
#include <memory>
#include <string>

#include "livekit_ffi/records.h"

namespace livekit_ffi {

// One parsed SDP offer, provisional answer, answer or rollback; held in a unique owner.
class SessionDescription {
 public:
  explicit SessionDescription(std::unique_ptr<webrtc::SessionDescriptionInterface> desc) : desc_(std::move(desc)) {}

  SdpType sdp_type() const { return static_cast<SdpType>(desc_->GetType()); }
  std::string stringify() const;
  std::unique_ptr<SessionDescription> clone() const;

  const webrtc::SessionDescriptionInterface& rtc_description() const { return *desc_; }
  std::unique_ptr<webrtc::SessionDescriptionInterface> clone_rtc() const;

 private:
  std::unique_ptr<webrtc::SessionDescriptionInterface> desc_;
};

// One ICE candidate with its media id and m-line index; empty once add_ice_candidate took it.
class IceCandidate {
 public:
  explicit IceCandidate(std::unique_ptr<webrtc::IceCandidateInterface> candidate) : candidate_(std::move(candidate)) {}

  std::string sdp_mid() const { return candidate_ ? candidate_->sdp_mid() : std::string(); }
  int32_t sdp_mline_index() const { return candidate_ ? candidate_->sdp_mline_index() : -1; }
  std::string candidate() const;
  std::string stringify() const { return candidate(); }
  bool empty() const { return !candidate_; }

  std::unique_ptr<webrtc::IceCandidateInterface> take() { return std::move(candidate_); }

 private:
  std::unique_ptr<webrtc::IceCandidateInterface> candidate_;
};

// A copy of one candidate record without media id, carried by peer connection events.
class Candidate {
 public:
  explicit Candidate(const cricket::Candidate& candidate) : candidate_(candidate) {}
  const cricket::Candidate& rtc_candidate() const { return candidate_; }

 private:
  cricket::Candidate candidate_;
};

// Parse with the library's parser; a failure is the SdpParseError text of the offending line.
std::expected<std::unique_ptr<SessionDescription>, std::string> create_session_description(SdpType type,
                                                                                           const std::string& sdp);
std::expected<std::shared_ptr<IceCandidate>, std::string> create_ice_candidate(const std::string& sdp_mid,
                                                                               int32_t sdp_mline_index,
                                                                               const std::string& sdp);

}  // namespace livekit_ffi
