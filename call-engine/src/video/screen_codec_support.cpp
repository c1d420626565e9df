/*
 * Answers whether H.265 video can be sent. One answer is worked out once for the process from an
 * encoder probe and the library's list of sender codecs; the other looks at a given factory's
 * receiver codecs on each call. Both compare MIME types without regard to letter case.
 */
#include "video/screen_codec_support.h"

#include <algorithm>
#include <atomic>
#include <cctype>

#include <livekit_ffi/peer_connection_factory.h>
#include <livekit_ffi/records.h>
#include <livekit_ffi/rtp_records.h>
#include <zorv_rt/log.h>
#include <zorv_win_encoder/mf_encoder.h>

namespace zorv_call::video {
namespace {
bool equals_ignoring_case(const std::string& a, const std::string& b) {
  // Comparing sizes first keeps std::equal from reading past the end of b; the casts are needed
  // because std::tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}
}  // namespace

bool h265_sendable(bool encoder_made, const std::vector<std::string>& sender_mime_types) {
  return encoder_made && std::any_of(sender_mime_types.begin(), sender_mime_types.end(),
                                     [](const std::string& m) { return equals_ignoring_case(m, "video/H265"); });
}

bool can_send_h265() {
  // The static is initialised once even when several threads ask together: the others wait for the
  // probe, and a false answer is kept as well.
  static const bool answer = [] {
    if (!zorv_win_encoder::can_make_h265()) return false;
    auto log = zorv_rt::logger("zorv_call::video");
    std::vector<std::string> mime_types;
    // This factory exists only for the question. If it cannot be made, the list stays empty and
    // the answer is false.
    if (auto factory = livekit_ffi::create_peer_connection_factory(false, false)) {
      for (const auto& codec : factory->rtp_sender_capabilities(livekit_ffi::MediaType::Video).codecs)
        mime_types.push_back(codec.mime_type);
    }
    const bool sendable = h265_sendable(true, mime_types);
    if (!sendable) log->info("the call cannot send H.265: libwebrtc does not offer it");
    log->info("this app can make H.265 for a shared screen: {}", sendable);
    return sendable;
  }();
  return answer;
}

bool factory_takes_h265(const livekit_ffi::PeerConnectionFactory& factory) {
  const auto codecs = factory.rtp_receiver_capabilities(livekit_ffi::MediaType::Video).codecs;
  const bool takes = std::any_of(codecs.begin(), codecs.end(),
                                 [](const auto& c) { return equals_ignoring_case(c.mime_type, "video/H265"); });
  static std::atomic<bool> told{false};
  // The exchange runs only when H.265 is missing, so the reason is logged once per process and not
  // once per factory.
  if (!takes && !told.exchange(true))
    zorv_rt::logger("zorv_call::video")->info("the call cannot send H.265: libwebrtc sends it only where it can read it");
  return takes;
}

}  // namespace zorv_call::video
