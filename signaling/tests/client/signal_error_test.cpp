/*
 * Fixes the two texts of each signalling error, the sentence shown to people and the debug form
 * that names the variant and its fields, and the replacement of HTTP statuses that are out of
 * range. Both tests compare literal values, so changing a wording or a limit means changing the
 * expectation here too.
 */
#include "client/signal_error.h"

#include <gtest/gtest.h>

#include "client/http_status.h"

using namespace livekit::signal_client;

TEST(SignalErrorTest, DisplayAndDebugTexts) {
  struct Case {
    SignalError error;
    const char* display;
    const char* debug;
  };
  // Three details are easy to break. A status without a known phrase, such as 599, still prints
  // its number. The display text of an invalid state adds only "cannot " in front, so the argument
  // has to read on from there. The debug form escapes quotes and line breaks, while the display
  // text leaves them as they are.
  const Case cases[] = {
      {SignalError::url_parse("missing host or scheme"), "failed to parse the url: missing host or scheme",
       "UrlParse(\"missing host or scheme\")"},
      {SignalError::token_format(), "access token has invalid characters", "TokenFormat"},
      {SignalError::client(401, "invalid token"), "client error: 401 Unauthorized - invalid token",
       "Client(401, \"invalid token\")"},
      {SignalError::server(503, "down"), "server error: 503 Service Unavailable - down", "Server(503, \"down\")"},
      {SignalError::handshake(404), "handshake error: 404 Not Found", "Handshake { status: 404 }"},
      {SignalError::handshake(599), "handshake error: 599 <unknown status code>", "Handshake { status: 599 }"},
      {SignalError::timeout("signal connection timed out"), "signal connection timed out",
       "Timeout(\"signal connection timed out\")"},
      {SignalError::send_error(), "failed to send message to the server", "SendError"},
      {SignalError::connection("refused"), "transport connection error: refused", "Connection(\"refused\")"},
      {SignalError::closed(), "transport closed", "Closed"},
      {SignalError::invalid_state("resume the signal session from Offline"),
       "cannot resume the signal session from Offline", "InvalidState(\"resume the signal session from Offline\")"},
      {SignalError::transport_not_configured(), "no network transport registered", "TransportNotConfigured"},
      {SignalError::region_error("region fetch timed out"), "failed to retrieve region info: region fetch timed out",
       "RegionError(\"region fetch timed out\")"},
      {SignalError::leave_request(2, LeaveAction::Disconnect),
       "server sent leave during reconnect: reason=DuplicateIdentity, action=Disconnect",
       "LeaveRequest { reason: DuplicateIdentity, action: Disconnect }"},
      {SignalError::connection("a \"q\"\n"), "transport connection error: a \"q\"\n", "Connection(\"a \\\"q\\\"\\n\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// The accepted range is 100 to 999, both ends included. Values outside it become 502 and are not
// moved to the nearest limit: 99 gives 502, not 100.
TEST(SignalErrorTest, StatusesOutsideTheRangeAreBadGateway) {
  EXPECT_EQ(clamp_http_status(99), 502);
  EXPECT_EQ(clamp_http_status(1000), 502);
  EXPECT_EQ(clamp_http_status(100), 100);
  EXPECT_EQ(clamp_http_status(999), 999);
}
