// What of the page's requests of the sync scheme the program sends to a homeserver, and where.
#include <gtest/gtest.h>

#include "media/sync_request.h"

namespace zorv_lib::media {
namespace {

// Serves both as the request's initiator and as the page given to sync_request, so the two agree
// unless a case changes the initiator.
constexpr std::string_view kPage = "http://127.0.0.1:4321";
constexpr std::string_view kPoll = "zorv-sync://homeserver/_matrix/client/v3/sync?since=s41&timeout=30000&filter=0";

// The baseline request, which the first test shows to be accepted. Each refusal case below differs
// from it in one field, so a refusal can be put down to that field.
SyncAsked poll(std::string_view url = kPoll) {
  return {.url = url, .initiator = kPage, .method = "GET", .authorization = "Bearer syt_tok", .homeserver = "https://hs.example/"};
}

TEST(SyncRequest, APollOfTheProgramsPageGoesToItsHomeserverWithItsToken) {
  auto request = sync_request(poll(), kPage);
  ASSERT_TRUE(request) << request.error();
  // The homeserver's trailing slash and the path's leading one become a single slash, and the
  // query arrives unchanged and in order.
  EXPECT_EQ(request->url, "https://hs.example/_matrix/client/v3/sync?since=s41&timeout=30000&filter=0");
  // The token is what follows "Bearer " in the authorization.
  EXPECT_EQ(request->token, "syt_tok");
  // The server holds the poll for its timeout; the answer has a minute more.
  EXPECT_EQ(request->time_limit, std::chrono::milliseconds(90'000));

  auto below_a_path = poll("zorv-sync://homeserver/_matrix/client/r0/sync?since=s1");
  // This homeserver has a path and no trailing slash: /matrix must stay in front of the client
  // path, with one slash between them.
  below_a_path.homeserver = "http://127.0.0.1:8008/matrix";
  request = sync_request(below_a_path, kPage);
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(request->url, "http://127.0.0.1:8008/matrix/_matrix/client/r0/sync?since=s1");
  // With no timeout in the query the server's hold counts as zero, which leaves just the extra
  // minute: 0 + 60'000.
  EXPECT_EQ(request->time_limit, std::chrono::milliseconds(60'000));

  // A timeout far over any poll's is held to five minutes.
  request = sync_request(poll("zorv-sync://homeserver/_matrix/client/v3/sync?since=s&timeout=99999999999"), kPage);
  // Stops the test here on a refusal, since the next line reads through the result.
  ASSERT_TRUE(request);
  // 300'000 for the capped hold plus the 60'000 extra. The number asked for does not fit in 32
  // bits, so it also covers reading a large value.
  EXPECT_EQ(request->time_limit, std::chrono::milliseconds(360'000));
}

TEST(SyncRequest, EverythingElseIsRefused) {
  struct Case {
    const char* what;
    SyncAsked asked;
  };
  // Builds a case from a fresh baseline: the change is made to a local copy, so no case affects
  // another.
  auto with = [](auto change) {
    SyncAsked asked = poll();
    change(asked);
    return asked;
  };
  const Case cases[] = {
      {"another page", with([](SyncAsked& a) { a.initiator = "https://elsewhere.example"; })},
      {"a page of no origin", with([](SyncAsked& a) { a.initiator = "null"; })},
      {"a POST", with([](SyncAsked& a) { a.method = "POST"; })},
      {"another request of the client API", poll("zorv-sync://homeserver/_matrix/client/v3/rooms/!r/messages")},
      {"a path that climbs out", poll("zorv-sync://homeserver/_matrix/client/v3/sync/../../media/v3/download")},
      {"a media request", poll("zorv-sync://homeserver/_matrix/media/v3/download/hs/id")},
      {"another host of the scheme", poll("zorv-sync://elsewhere/_matrix/client/v3/sync")},
      {"another scheme", poll("https://hs.example/_matrix/client/v3/sync")},
      {"no token", with([](SyncAsked& a) { a.authorization.reset(); })},
      {"another kind of authorization", with([](SyncAsked& a) { a.authorization = "Basic YWRhOnB3"; })},
      {"an empty token", with([](SyncAsked& a) { a.authorization = "Bearer "; })},
      {"a token with a line break", with([](SyncAsked& a) { a.authorization = "Bearer tok\r\nX-Evil: 1"; })},
      {"no homeserver named", with([](SyncAsked& a) { a.homeserver.reset(); })},
      {"a homeserver of another scheme", with([](SyncAsked& a) { a.homeserver = "file:///etc"; })},
      {"a homeserver with a user in it", with([](SyncAsked& a) { a.homeserver = "https://ada:pw@hs.example"; })},
      {"a homeserver with a query", with([](SyncAsked& a) { a.homeserver = "https://hs.example/?x=1"; })},
      {"a homeserver that is no address", with([](SyncAsked& a) { a.homeserver = "hs.example"; })},
  };
  // EXPECT lets the remaining cases run after a failure, and the text names the one that was
  // wrongly accepted.
  for (const auto& c : cases) EXPECT_FALSE(sync_request(c.asked, kPage)) << c.what;
}

}  // namespace
}  // namespace zorv_lib::media
