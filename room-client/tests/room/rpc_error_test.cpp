/*
 * Checks that RPC errors are cut to fixed sizes however they are built, by a handler or from a
 * received message, and that built-in codes keep their numbers and texts. Messages are limited to
 * 256 bytes and data to 15360 bytes.
 */
#include "room/rpc_error.h"

#include <gtest/gtest.h>

namespace livekit::room {
namespace {

TEST(RpcError, HandlerErrorIsCutToTheLimits) {
  auto e = RpcError::make(2000, std::string(300, 'm'), std::nullopt);
  EXPECT_EQ(e.code, 2000u);
  EXPECT_EQ(e.message, std::string(256, 'm'));
  EXPECT_FALSE(e.data);
  // The wire form has no notion of missing data, so absent data is written as an empty string.
  EXPECT_EQ(e.to_proto().data, "");
}

TEST(RpcError, TruncationNeverSplitsACharacter) {
  // 255 letters and one four-byte character make 259 bytes. A plain cut at 256 would keep one byte
  // of that character, so the cut moves back to 255.
  std::string text = std::string(255, 'a') + "\xF0\x9F\x98\x80";
  EXPECT_EQ(truncate_utf8(text, 256), std::string(255, 'a'));
  // The limit of 2 falls inside the two-byte character after h, so only h remains.
  EXPECT_EQ(truncate_utf8("h\xC3\xA9llo", 2), "h");
  EXPECT_EQ(truncate_utf8("short", 256), "short");
}

TEST(RpcError, DataKeptUpToItsLimit) {
  EXPECT_EQ(RpcError::make(1, "", std::string(15360, 'd')).data->size(), 15360u);
  // Data that is too long is shortened by the extra byte, not dropped or refused.
  EXPECT_EQ(RpcError::make(1, "", std::string(15361, 'd')).data->size(), 15360u);
}

TEST(RpcError, BuiltInCodesCarryTheirFixedMessages) {
  struct Case {
    RpcErrorCode code;
    std::uint32_t number;
    const char* message;
  };
  const Case cases[] = {
      {RpcErrorCode::UnsupportedMethod, 1400, "Method not supported at destination"},
      {RpcErrorCode::RecipientNotFound, 1401, "Recipient not found"},
      {RpcErrorCode::RequestPayloadTooLarge, 1402, "Request payload too large"},
      {RpcErrorCode::UnsupportedServer, 1403, "RPC not supported by server"},
      {RpcErrorCode::UnsupportedVersion, 1404, "Unsupported RPC version"},
      {RpcErrorCode::ApplicationError, 1500, "Application error in method handler"},
      {RpcErrorCode::ConnectionTimeout, 1501, "Connection timeout"},
      {RpcErrorCode::ResponseTimeout, 1502, "Response timeout"},
      {RpcErrorCode::RecipientDisconnected, 1503, "Recipient disconnected"},
      {RpcErrorCode::ResponsePayloadTooLarge, 1504, "Response payload too large"},
      {RpcErrorCode::SendFailed, 1505, "Failed to send"},
  };
  for (const auto& c : cases) {
    auto e = RpcError::built_in(c.code);
    EXPECT_EQ(e.code, c.number);
    EXPECT_EQ(e.message, c.message);
    EXPECT_FALSE(e.data);
  }
}

// A peer may send a message of any length, so the limit is applied on receipt as well.
TEST(RpcError, ErrorFromTheWireIsCutLikeAnyOther) {
  livekit_protocol::RpcError wire{7, std::string(400, 'x'), "d"};
  auto e = RpcError::from_proto(wire);
  EXPECT_EQ(e.message.size(), 256u);
  EXPECT_EQ(e.data, "d");
}

}  // namespace
}  // namespace livekit::room
