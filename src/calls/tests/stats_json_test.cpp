// The statistics command's answer as the page reads it.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "calls/stats_json.h"

namespace zorv_lib::calls {
namespace {

using commands::Json;
using zorv_call::session::CallStats;
using zorv_call::session::HevcHold;
using zorv_call::session::ParticipantAudioStats;
using zorv_call::session::TrackState;
using zorv_call::session::VideoSendStats;

// The whole text is compared, so a key that is added, renamed or dropped fails here. The keys
// stand in alphabetical order, and values that were not measured appear as null instead of being
// left out.
TEST(CallStatsJson, AnEmptyAnswerHasEveryKeyNullAndBothListsEmpty) {
  EXPECT_EQ(call_stats_json(CallStats{}).dump(),
            R"({"participants":[],"protocol":null,"relayed":null,"rttMs":null,"sentBytes":null,"sentCodec":null,)"
            R"("sentLoss":null,"sentLost":null,"sentPackets":null,"videos":[]})");
}

TEST(CallStatsJson, ValuesThatAreNotFiniteAreWrittenAsNullAndKeepTheirKeys) {
  CallStats s;
  s.sent_loss = std::numeric_limits<double>::quiet_NaN();
  // A negative count is passed on as it is, not clamped to zero.
  s.sent_lost = -4;
  VideoSendStats v;
  v.source = "camera";
  v.framerate = std::numeric_limits<double>::infinity();
  v.encode_ms = std::nan("");
  v.capture_size = "1920\u00D71080";
  v.counters.limited_seconds = {{"cpu", std::numeric_limits<double>::infinity()}, {"none", 2.5}};
  v.counters.hardware = true;
  s.videos.push_back(v);
  auto j = call_stats_json(s);
  // contains() has to come first: operator[] on a Json that is not const inserts a null for a
  // missing key, so is_null() alone would pass without the key. is_null() in turn looks at the
  // stored type, so a NaN kept as a number would fail even though dump() prints it as null.
  EXPECT_TRUE(j.contains("sentLoss") && j["sentLoss"].is_null());
  EXPECT_EQ(j["sentLost"], -4);
  const auto& video = j["videos"][0];
  EXPECT_TRUE(video["framerate"].is_null());
  EXPECT_TRUE(video["encodeMs"].is_null());
  EXPECT_TRUE(video["identity"].is_null());
  EXPECT_EQ(video["captureSize"], "1920\u00D71080");  // nine characters, the sign in two bytes
  EXPECT_EQ(video["counters"]["limitedSeconds"], (Json{{"cpu", nullptr}, {"none", 2.5}}));
  EXPECT_EQ(video["counters"]["hardware"], true);
  // The sizes pin the number of keys, so a field added to the answer has to be counted here too.
  EXPECT_EQ(video.size(), 18u);
  EXPECT_EQ(video["counters"].size(), 17u);
}

// Each hold is written as an object with its reason under "by"; of these four, only the readers'
// hold carries "who", the list of identities.
TEST(CallStatsJson, HoldReasonsNameThemselvesAndReadersSayWho) {
  struct Case {
    HevcHold hold;
    Json json;
  };
  for (const auto& c : {Case{{HevcHold::By::Stalled, {}}, {{"by", "stalled"}}},
                        Case{{HevcHold::By::Encoder, {}}, {{"by", "encoder"}}},
                        Case{{HevcHold::By::Nobody, {}}, {{"by", "nobody"}}},
                        Case{{HevcHold::By::Readers, {"carol"}}, {{"by", "readers"}, {"who", {"carol"}}}}}) {
    CallStats s;
    VideoSendStats v;
    v.source = "screen_share";
    v.hevc_held = c.hold;
    v.target_framerate = 30;
    s.videos.push_back(v);
    auto j = call_stats_json(s);
    EXPECT_EQ(j["videos"][0]["hevcHeld"], c.json);
    EXPECT_EQ(j["videos"][0]["targetFramerate"], 30);
  }
}

TEST(CallStatsJson, AParticipantListsItsTracks) {
  CallStats s;
  ParticipantAudioStats p;
  p.identity = "bob";
  p.jitter_ms = 3;
  // Only one of the three flags is false, and it must come out as "subscribed"; the other two are
  // both written as true.
  p.tracks.push_back(TrackState{"microphone", true, false, true});
  s.participants.push_back(p);
  EXPECT_EQ(call_stats_json(s)["participants"][0].dump(),
            R"({"bytes":null,"concealed":null,"identity":"bob","jitterMs":3,"packetsLost":null,"packetsReceived":null,)"
            R"("samples":null,"tracks":[{"encrypted":true,"muted":true,"source":"microphone","subscribed":false}]})");
}

}  // namespace
}  // namespace zorv_lib::calls
