// The page's sync poll held across the server's empty answers: which answers reach the page, what
// the program asks meanwhile, and that the page's time for the poll is kept.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "media/sync_answer.h"
#include "media/sync_hold.h"

namespace zorv_lib::media {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// The key count is a parameter because a changed count is itself news for the page: 50 is the
// usual value here, and tests pass 49 to stand for a claimed key.
std::string empty_answer(const std::string& position, int keys = 50) {
  // As the stub homeserver and Synapse write them: sections present but empty, or left out.
  return R"({"next_batch":")" + position + R"(","rooms":{"join":{},"invite":{},"leave":{}},"to_device":{"events":[]},)"
         R"("device_lists":{"changed":[],"left":[]},"device_one_time_keys_count":{"signed_curve25519":)" +
         std::to_string(keys) + R"(},"device_unused_fallback_key_types":["signed_curve25519"],"presence":{"events":[]}})";
}

// Carries the same key counts as the default empty answer, so only the timeline event sets the two
// apart.
std::string message_answer(const std::string& position) {
  return R"({"next_batch":")" + position + R"(","rooms":{"join":{"!r:hs":{"timeline":{"events":[{"type":"m.room.message"}]}}}},)"
         R"("device_one_time_keys_count":{"signed_curve25519":50},"device_unused_fallback_key_types":["signed_curve25519"]})";
}

// One scripted outcome. The time it takes is added to the fake clock and not really waited for;
// with fails set the fetch returns an error, and status and body go unused.
struct Reply {
  milliseconds takes;
  unsigned status = 200;
  std::string body;
  bool fails = false;
};

// A homeserver that answers each ask with the next reply, on a clock of its own.
struct ScriptedServer {
  std::deque<Reply> replies;
  std::vector<std::string> asked;
  std::vector<milliseconds> limits;
  // Moves only when an ask is answered, so a test can cover minutes of polling at once and with
  // exact sums.
  std::chrono::steady_clock::time_point clock{};
  std::atomic_bool gone{false};
  // Raises gone during the ask, as if the page had left while its poll was waiting.
  bool gone_after_first = false;

  SyncHold::Fetch fetch() {
    // The returned function points back at this server, which must outlive its use. The parameter
    // limits hides the member of that name, hence this-> below.
    return [this](const std::string& url, const std::string& token, const FetchLimits& limits) -> std::expected<FetchedMedia, std::string> {
      EXPECT_EQ(token, "syt_ada");
      asked.push_back(url);
      this->limits.push_back(limits.time_limit);
      // An ask beyond the script fails the test and returns an error, since front() on an empty
      // deque is undefined.
      if (replies.empty()) {
        ADD_FAILURE() << "asked once more than the script answers: " << url;
        return std::unexpected(std::string("no reply"));
      }
      Reply reply = replies.front();
      replies.pop_front();
      // An ask costs at most its own limit, so a reply slower than that moves the clock by the
      // limit alone.
      clock += std::min(reply.takes, limits.time_limit);
      if (gone_after_first) gone = true;
      if (reply.fails) return std::unexpected(std::string("connection refused"));
      return FetchedMedia{.status = reply.status, .content_type = "application/json",
                          .body = std::vector<std::uint8_t>(reply.body.begin(), reply.body.end())};
    };
  }
  SyncHold::Clock now() {
    return [this] { return clock; };
  }
};

// wait is the server's long-poll time and also goes into the URL; time_limit is what the page
// allows for the whole poll. The defaults give timeout=30000 and 90 s.
SyncRequest poll(std::string since = "s1", milliseconds wait = 30s, bool full_state = false) {
  return {.url = "https://hs.example/_matrix/client/v3/sync?filter=0&since=" + since + "&timeout=" + std::to_string(wait.count()),
          .token = "syt_ada",
          .time_limit = wait + 60s,
          .wait = wait,
          .full_state = full_state};
}

// Turns a failed fetch into text, so a comparison reports the error and a missing value is not
// dereferenced.
std::string body_of(const std::expected<FetchedMedia, std::string>& answer) {
  if (!answer) return "error: " + answer.error();
  return std::string(answer->body.begin(), answer->body.end());
}

// The page was last given an empty answer with these counts.
void hand_first_empty(SyncHold& hold) {
  // A server of its own, so the calling test's clock starts at zero and its list of asks holds
  // only its own. Afterwards the hold knows the counts the page has seen, which the tests below
  // need before an empty answer can be held.
  ScriptedServer server;
  server.replies = {{30s, 200, empty_answer("s1")}};
  auto first = hold.answer(poll("s0"), {}, server.fetch(), server.gone, server.now());
  ASSERT_EQ(body_of(first), empty_answer("s1")) << "the first empty answer for a token goes to the page";
}

TEST(SyncHold, EmptyAnswersAreAskedAgainFromTheirPositionUntilSomethingHappens) {
  SyncHold hold;
  hand_first_empty(hold);
  ScriptedServer server;
  // The first ask uses 30 s of the page's 90 s, which leaves 60 s as the limit of the second. The
  // message arrives 12 s into that, 42 s after the poll began.
  server.replies = {{30s, 200, empty_answer("s2")}, {12s, 200, message_answer("s3")}};
  auto answer = hold.answer(poll("s1"), {}, server.fetch(), server.gone, server.now());
  EXPECT_EQ(body_of(answer), message_answer("s3"));
  // Stops the test before the indexing below if an ask is missing.
  ASSERT_EQ(server.asked.size(), 2u);
  EXPECT_EQ(server.asked[0], "https://hs.example/_matrix/client/v3/sync?filter=0&since=s1&timeout=30000");
  EXPECT_EQ(server.asked[1], "https://hs.example/_matrix/client/v3/sync?filter=0&since=s2&timeout=30000");
  // Each ask may take the rest of the page's time for its poll, and no more.
  EXPECT_EQ(server.limits, (std::vector<milliseconds>{90s, 60s}));
}

TEST(SyncHold, ThePageHasAnAnswerBeforeItsOwnTimeForThePollRunsOut) {
  SyncHold hold;
  hand_first_empty(hold);
  ScriptedServer server;
  // After two full waits 60 s of the 90 s are gone. The third ask could wait the remaining 30 s
  // but is sent with 20 s, which keeps 10 s back for delivering the answer, so the poll ends at 80
  // s.
  server.replies = {{30s, 200, empty_answer("s2")}, {30s, 200, empty_answer("s3")}, {20s, 200, empty_answer("s4")}};
  auto answer = hold.answer(poll("s1"), {}, server.fetch(), server.gone, server.now());
  // The last ask's wait is cut to leave the answer its margin; then the newest empty answer goes.
  EXPECT_EQ(body_of(answer), empty_answer("s4"));
  ASSERT_EQ(server.asked.size(), 3u);
  EXPECT_EQ(server.asked[2], "https://hs.example/_matrix/client/v3/sync?filter=0&since=s3&timeout=20000");
  EXPECT_LE(server.clock - std::chrono::steady_clock::time_point{}, 90s + 30s);
}

TEST(SyncHold, WhatThePageMustSeeGoesAtOnce) {
  struct Case {
    const char* what;
    SyncRequest request;
    Reply reply;
  };
  const std::string big = R"({"next_batch":"s2","padding":")" + std::string(70'000, 'x') + R"("})";
  // Each case scripts a single reply, so holding it back would lead to a second ask and fail the
  // test. The cases cover both sides of the decision: what the answer holds, how soon it came, and
  // what the poll itself asked for. In the 200 ms case the body is an ordinary empty answer, and
  // only its haste against a 30 s wait sends it on.
  const std::vector<Case> cases = {
      {"a message", poll(), {5s, 200, message_answer("s2")}},
      {"new key counts (the device's keys were claimed)", poll(), {30s, 200, empty_answer("s2", 49)}},
      {"an answer too large to be an empty one", poll(), {30s, 200, big}},
      {"a section this program does not know", poll(), {30s, 200, R"({"next_batch":"s2","org.example.new":{"x":1}})"}},
      {"an answer that is no sync answer", poll(), {30s, 200, "[]"}},
      {"an empty answer that did not wait (a server stopping)", poll(), {200ms, 200, empty_answer("s2")}},
      {"an empty answer to a poll that asks for everything", poll("s1", 30s, true), {30s, 200, empty_answer("s2")}},
      {"an empty answer to a poll that does not wait", poll("s1", 0s), {2s, 200, empty_answer("s2")}},
      {"a refusal", poll(), {1s, 401, R"({"errcode":"M_UNKNOWN_TOKEN"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new hold for each case, so counts handed over in one cannot decide the next.
    SyncHold hold;
    hand_first_empty(hold);
    ScriptedServer server;
    server.replies = {c.reply};
    auto answer = hold.answer(c.request, {}, server.fetch(), server.gone, server.now());
    // A 401 is still an answer with a value; only a fetch that got no answer is an error.
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.reply.status);
    EXPECT_EQ(body_of(answer), c.reply.body);
    EXPECT_EQ(server.asked.size(), 1u);
  }
}

TEST(SyncHold, NewCountsOnceHandedAreHeldLikeAnyOthers) {
  SyncHold hold;
  hand_first_empty(hold);
  ScriptedServer server;
  // 49 differs from the 50 the page last saw, so this empty answer goes through and 49 becomes the
  // count to compare with. The next poll's empty answer repeats 49, is held, and the hold asks on
  // until the message.
  server.replies = {{30s, 200, empty_answer("s2", 49)}};
  ASSERT_EQ(body_of(hold.answer(poll("s1"), {}, server.fetch(), server.gone, server.now())), empty_answer("s2", 49));
  server.replies = {{30s, 200, empty_answer("s3", 49)}, {1s, 200, message_answer("s4")}};
  EXPECT_EQ(body_of(hold.answer(poll("s2"), {}, server.fetch(), server.gone, server.now())), message_answer("s4"));
}

TEST(SyncHold, AFailureAfterAnEmptyAnswerGivesThePageThatAnswer) {
  // Two kinds of failure, no connection at all and an HTTP error status, must be treated alike
  // once an empty answer is held.
  for (Reply failure : {Reply{1s, 0, "", true}, Reply{1s, 502, "bad gateway"}}) {
    SyncHold hold;
    hand_first_empty(hold);
    ScriptedServer server;
    server.replies = {{30s, 200, empty_answer("s2")}, failure};
    // The page gets s2 as a normal answer, so it keeps its progress and polls next from there.
    auto answer = hold.answer(poll("s1"), {}, server.fetch(), server.gone, server.now());
    EXPECT_EQ(body_of(answer), empty_answer("s2"));
    // Failing at once, with nothing held, is the page's to meet.
    server.replies = {failure};
    // The same hold, but this poll has no empty answer of its own to fall back on; the one from
    // the previous poll is not used again.
    answer = hold.answer(poll("s2"), {}, server.fetch(), server.gone, server.now());
    // Each failure arrives in its own form: an error for the lost connection, the 502 with its
    // status.
    if (failure.fails) {
      EXPECT_FALSE(answer);
    } else {
      EXPECT_EQ(answer->status, 502u);
    }
  }
}

TEST(SyncHold, NothingIsAskedAgainOnceThePageHasGone) {
  SyncHold hold;
  hand_first_empty(hold);
  ScriptedServer server;
  server.gone_after_first = true;
  server.replies = {{30s, 200, empty_answer("s2", 49)}};
  hold.answer(poll("s1"), {}, server.fetch(), server.gone, server.now());
  EXPECT_EQ(server.asked.size(), 1u);
  // The page never saw those counts: an empty answer with its old ones is still held.
  ScriptedServer next;
  // The counts here are the old 50. Had the 49 from the abandoned poll been remembered, this
  // answer would look like a change and be handed over, and the message would not be reached.
  next.replies = {{30s, 200, empty_answer("s2")}, {1s, 200, message_answer("s3")}};
  EXPECT_EQ(body_of(hold.answer(poll("s1"), {}, next.fetch(), next.gone, next.now())), message_answer("s3"));
}

TEST(SyncAnswer, TheGistOfAnAnswer) {
  auto bytes = [](const std::string& text) { return std::vector<std::uint8_t>(text.begin(), text.end()); };
  auto gist = sync_answer_gist(bytes(empty_answer("s7")));
  ASSERT_TRUE(gist);
  EXPECT_TRUE(gist->idle);
  EXPECT_EQ(gist->next_batch, "s7");
  // Synapse leaves empty sections out, and writes the counts in another order: the same gist.
  auto bare = sync_answer_gist(bytes(R"({"device_unused_fallback_key_types":["signed_curve25519"],)"
                                     R"("device_one_time_keys_count":{"signed_curve25519":50},"next_batch":"s8"})"));
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->idle);
  // Compares equal despite the different order of the sections, so a server that writes its
  // answers differently from one to the next does not seem to bring new counts.
  EXPECT_EQ(bare->key_counts, gist->key_counts);
  auto busy = sync_answer_gist(bytes(message_answer("s9")));
  ASSERT_TRUE(busy);
  EXPECT_FALSE(busy->idle);
  // Idleness and key counts are judged apart: an answer can be busy and still carry unchanged
  // counts.
  EXPECT_EQ(busy->key_counts, gist->key_counts);
  // Without next_batch there is no position to ask again from, so there is no gist; text that is
  // not JSON ends the same way.
  EXPECT_FALSE(sync_answer_gist(bytes(R"({"rooms":{}})")));
  EXPECT_FALSE(sync_answer_gist(bytes("not json")));

  // Only since and timeout are rewritten, while the filter and the order of the parameters stay.
  // The position is percent-encoded, space to %20 and & to %26, because a bare & would begin a new
  // parameter and cut the token short. 20 s is written as 20000 milliseconds.
  EXPECT_EQ(sync_at_position("https://hs/_matrix/client/v3/sync?since=s1&timeout=30000&filter=%7B%22a%22%3A1%7D", "s2 x&y", 20s),
            "https://hs/_matrix/client/v3/sync?since=s2%20x%26y&timeout=20000&filter=%7B%22a%22%3A1%7D");
}

}  // namespace
}  // namespace zorv_lib::media
