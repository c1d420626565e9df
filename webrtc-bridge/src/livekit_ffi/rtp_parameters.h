#pragma once
// Conversions between the RTP records and the library's parameter types. Lists keep their
// order both ways; an optional library value is set only when its has_ flag is.
#include <api/rtp_parameters.h>

#include "livekit_ffi/rtp_records.h"

namespace livekit_ffi {

RtpParameters to_record(const webrtc::RtpParameters& in);
RtpCodecParameters to_record(const webrtc::RtpCodecParameters& in);
RtpEncodingParameters to_record(const webrtc::RtpEncodingParameters& in);
RtpCapabilities to_record(const webrtc::RtpCapabilities& in);
RtpCodecCapability to_record(const webrtc::RtpCodecCapability& in);
RtpHeaderExtensionCapability to_record(const webrtc::RtpHeaderExtensionCapability& in);

webrtc::RtpParameters to_webrtc(const RtpParameters& in);
webrtc::RtpCodecParameters to_webrtc(const RtpCodecParameters& in);
webrtc::RtpEncodingParameters to_webrtc(const RtpEncodingParameters& in);
webrtc::RtpCodecCapability to_webrtc(const RtpCodecCapability& in);

}  // namespace livekit_ffi
