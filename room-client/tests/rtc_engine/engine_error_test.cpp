/*
 * Checks how engine errors are put into words and codes: the display and debug texts, the
 * translation of the bridge's numeric error kinds, the names given to enum values, and the removal
 * of ICE passwords from SDP parse errors. The tests share no state, and each compares a returned
 * value or string directly.
 */
#include <gtest/gtest.h>

#include "rtc_engine/engine_error.h"

namespace livekit::rtc_engine {
namespace {

TEST(EngineErrorTest, DisplayAndDebugTexts) {
  // The display text leaves out both the kind and "bad line"; only debug() carries them.
  auto rtc = EngineError::rtc(RtcErrorType::InvalidSdp, "bad line");
  EXPECT_EQ(rtc.to_string(), "internal webrtc failure");
  EXPECT_EQ(rtc.debug(), "Rtc(RtcError { error_type: InvalidSdp, message: \"bad line\" })");
  auto closed = EngineError::connection("engine is closed");
  EXPECT_EQ(closed.to_string(), "connection error: engine is closed");
  EXPECT_EQ(closed.debug(), "Connection(\"engine is closed\")");
  EXPECT_EQ(EngineError::internal("x").to_string(), "internal error: x");
  auto signal = EngineError::signal(signal_client::SignalError::timeout("signal connection timed out"));
  EXPECT_EQ(signal.to_string(), "signal failure: " + signal_client::SignalError::timeout("signal connection timed out").to_string());
  EXPECT_TRUE(signal.debug().starts_with("Signal("));
}

TEST(EngineErrorTest, BridgeErrorKinds) {
  livekit_ffi::RtcError e;
  e.message = "m";
  // The raw numbers on the left are the bridge's own; 5, 6 and 10 must land on the named kinds on
  // the right.
  for (auto [library, ours] : {std::pair{5u, RtcErrorType::InvalidSdp}, std::pair{6u, RtcErrorType::InvalidState},
                               std::pair{10u, RtcErrorType::Internal}}) {
    e.error_type = library;
    EXPECT_EQ(std::get<EngineError::Rtc>(EngineError::rtc(e).value()).error_type, ours) << library;
  }
}

TEST(EngineErrorTest, ValueNames) {
  EXPECT_EQ(enum_name(DisconnectReason::AgentError), "AgentError");
  EXPECT_EQ(enum_name(static_cast<DisconnectReason>(16)), "AgentError");
  EXPECT_EQ(enum_name(static_cast<ReconnectReason>(4)), "RrSwitchCandidate");
  EXPECT_EQ(enum_name(LeaveAction::Reconnect), "Reconnect");
  EXPECT_EQ(enum_name(DataPacketKind::Reliable), "Reliable");
  // A number without a name is still printable: 17 comes out inside the text.
  EXPECT_EQ(enum_name(static_cast<DisconnectReason>(17)), "UnknownValue(17)");
}

}  // namespace
}  // namespace livekit::rtc_engine

namespace livekit::rtc_engine {
namespace {

TEST(EngineErrorTest, SdpParseErrorsHideIcePasswords) {
  EXPECT_EQ(redacted_sdp_error("Failed to parse sdp: a=ice-pwd:s3cretvalue - bad"),
            "Failed to parse sdp: a=ice-pwd:<redacted> - bad");
  // The password ends at the line break here and at the space above, so the text after it
  // survives.
  EXPECT_EQ(redacted_sdp_error("a=ice-ufrag:x\r\na=ice-pwd:abc\r\n"), "a=ice-ufrag:x\r\na=ice-pwd:<redacted>\r\n");
  EXPECT_EQ(redacted_sdp_error("nothing secret"), "nothing secret");
}

}  // namespace
}  // namespace livekit::rtc_engine
