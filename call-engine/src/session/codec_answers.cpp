// The local answers, the announcement's payload and the decision both switches share.
#include "session/codec_answers.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include "livekit_ffi/peer_connection_factory.h"
#include "zorv_rt/env.h"
#include "zorv_rt/log.h"

namespace zorv_call::session {

namespace {

auto& log() {
  static auto l = zorv_rt::logger("zorv_call::session");
  return l;
}

// Ranges of different length are never equal, so "video/H265" matches "video/h265" but not
// "video/H265x".
bool same_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// Whether a factory of our own (not the rooms' one) can receive `mime`.
bool receives(livekit_ffi::MediaType kind, std::string_view mime) {
  auto factory = livekit_ffi::create_default_peer_connection_factory();
  // Without a factory the answer is no: we then announce less than we might read, never more.
  if (!factory) return false;
  auto caps = factory->rtp_receiver_capabilities(kind);
  return std::ranges::any_of(caps.codecs, [&](const auto& c) { return same_ignoring_case(c.mime_type, mime); });
}

bool member_true(const nlohmann::json& j, const char* name) {
  // Valid JSON need not be an object: an array or a bare number has no members and reads as false,
  // as do 1 and "true" in place of true.
  if (!j.is_object()) return false;
  auto it = j.find(name);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// The static is initialised by the first caller while others wait, so the capability query and its
// log line happen once. A later change of ZORV_HEVC has no effect on the answer.
bool can_read_hevc() {
  static const bool answer = [] {
    // Decided before any factory is made, so switching H.265 off also spares that work.
    if (zorv_rt::env_equals_once("ZORV_HEVC", "off")) {
      log()->info("this app can read H.265 in calls: false (ZORV_HEVC=off)");
      return false;
    }
    const bool yes = receives(livekit_ffi::MediaType::Video, "video/H265");
    log()->info("this app can read H.265 in calls: {}", yes);
    return yes;
  }();
  return answer;
}

bool can_read_red() {
  static const bool answer = receives(livekit_ffi::MediaType::Audio, "audio/red");
  return answer;
}

// dump() without an indent writes no spaces: (true, false) gives {"hevc":true,"red":false}.
std::string codecs_payload(bool hevc, bool red) {
  nlohmann::ordered_json j;
  j["hevc"] = hevc;
  j["red"] = red;
  return j.dump();
}

CodecsAnswer read_codecs_payload(std::string_view payload) {
  auto j = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
  // Text that is not JSON gives a discarded value instead of throwing. The result is false for
  // both codecs, which a caller cannot tell from a participant that plainly said no.
  if (j.is_discarded()) return {};
  return {member_true(j, "hevc"), member_true(j, "red")};
}

// `current` is true while the codec that all must read is in use. Taking it up needs a yes from
// everyone; giving it up needs one no, or a silence of ten seconds. The tests build on each other,
// so their order counts.
CodecDecision decide_codec(bool current, const std::vector<ParticipantCodecEntry>& entries) {
  using namespace std::chrono_literals;
  // Must come first: all_of is true for an empty list and would switch the codec on for nobody.
  if (entries.empty()) return current ? CodecDecision{Switch{}} : CodecDecision{Keep{}};
  if (std::ranges::all_of(entries, [](const auto& e) { return e.said == Said::Yes; }))
    return current ? CodecDecision{Keep{}} : CodecDecision{Switch{}};
  // From here on somebody has not said yes, so a codec not in use stays off and no wait is needed.
  if (!current) return Keep{};
  if (std::ranges::any_of(entries, [](const auto& e) { return e.said == Said::No; })) return Switch{};
  std::chrono::nanoseconds longest{0};
  for (const auto& e : entries) {
    if (e.said != Said::Nothing) continue;
    // Only whole seconds count: somebody here for 9.9 s still holds the switch.
    if (!e.since_arrival || std::chrono::floor<std::chrono::seconds>(*e.since_arrival) > 9s) return Switch{};
    longest = std::max(longest, *e.since_arrival);
  }
  // Reached only when no one said no and each silent participant is under ten seconds here, so the
  // delay is above zero. With two silent for 3 s and 7 s it is 3 s: the longest present runs out
  // first.
  return Wait{10s - longest};
}

void CodecAnswers::arrived(const std::string& room, const std::string& who, zorv_rt::Instant at) {
  // A second arrival under the same identity overwrites the time, so its ten seconds start again.
  arrived_.with([&](ArrivalTable& t) { t[room][who] = at; });
}

std::optional<bool> CodecAnswers::note(Codec codec, const std::string& room, const std::string& who, bool reads) {
  return table(codec).with([&](AnswerTable& t) {
    auto& slot = t[room];
    std::optional<bool> before;
    // Read before the overwrite, so the caller can tell a first answer (none) from a changed or
    // repeated one.
    if (auto it = slot.find(who); it != slot.end()) before = it->second;
    slot[who] = reads;
    return before;
  });
}

void CodecAnswers::left(const std::string& room, const std::string& who) {
  // The three tables are locked one after another, so a reader in between may find the answer gone
  // and the arrival still there. Looking up with find avoids creating an entry for an unknown
  // room.
  for (auto* answers : {&hevc_, &red_})
    answers->with([&](AnswerTable& t) {
      if (auto it = t.find(room); it != t.end()) it->second.erase(who);
    });
  arrived_.with([&](ArrivalTable& t) {
    if (auto it = t.find(room); it != t.end()) it->second.erase(who);
  });
}

std::map<std::string, bool> CodecAnswers::said(Codec codec, const std::string& room) const {
  // Returns a copy, so callers work on it without the lock.
  return table(codec).with([&](const AnswerTable& t) {
    auto it = t.find(room);
    return it == t.end() ? std::map<std::string, bool>{} : it->second;
  });
}

std::map<std::string, zorv_rt::Instant> CodecAnswers::arrivals(const std::string& room) const {
  return arrived_.with([&](const ArrivalTable& t) {
    auto it = t.find(room);
    return it == t.end() ? std::map<std::string, zorv_rt::Instant>{} : it->second;
  });
}

std::vector<ParticipantCodecEntry> CodecAnswers::entries(Codec codec, const std::string& room,
                                                         const std::vector<std::string>& present,
                                                         zorv_rt::Instant now) const {
  const auto answers = said(codec, room);
  const auto came = arrivals(room);
  std::vector<ParticipantCodecEntry> out;
  for (const auto& who : present) {
    ParticipantCodecEntry e;
    if (auto s = answers.find(who); s != answers.end()) e.said = s->second ? Said::Yes : Said::No;
    // The caller took `now` before the arrivals are copied, so an arrival may be later than it;
    // that counts as zero time here, not as a negative one.
    if (auto a = came.find(who); a != came.end()) e.since_arrival = now > a->second ? now - a->second : zorv_rt::Duration{};
    out.push_back(e);
  }
  return out;
}

// A missing answer and a no are treated alike, and the result keeps the order of `present`.
std::vector<std::string> CodecAnswers::not_yes(Codec codec, const std::string& room,
                                               const std::vector<std::string>& present) const {
  const auto answers = said(codec, room);
  std::vector<std::string> out;
  for (const auto& who : present)
    if (auto s = answers.find(who); s == answers.end() || !s->second) out.push_back(who);
  return out;
}

}  // namespace zorv_call::session
