/*
 * Answers the library's field trial lookups from a chain of views in which an empty string means
 * "no answer". The composite asks the environment and built-in view first, then the views of the
 * chosen options, so an entry in the variable overrides both. The variable's text is parsed once,
 * at construction; lookups then scan the stored entries.
 */
#include "livekit_ffi/field_trials.h"

#include <zorv_rt/env.h>

#include <array>

namespace livekit_ffi {
namespace {

// Congestion control, probing, packet buffering and loss-based estimation tuned for calls.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kBuiltIn = {{
    {"WebRTC-StrictPacingAndProbing", "1.0,2000,80,40,-60,0"},
    {"WebRTC-Bwe-ProbingConfiguration", "alr_interval:2s,alloc_current_bwe_limit:4"},
    {"WebRTC-CongestionWindow", "MinBitrate:30000"},
    {"WebRTC-Bwe-InjectedCongestionController", "Enabled"},
    {"WebRTC-Video-H26xPacketBuffer", "Enabled"},
    {"WebRTC-Bwe-LossBasedBweV2", "Enabled:false"},
}};

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_field_trials(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  while (true) {
    // "A/1/B/2/" yields (A,1) and (B,2), while "A/1/B" yields (A,1) and drops B. An empty value is
    // kept: "A//" yields (A,"").
    size_t first = text.find('/', pos);
    if (first == std::string_view::npos || first + 1 == text.size()) break;
    size_t second = text.find('/', first + 1);
    if (second == std::string_view::npos) break;
    out.emplace_back(text.substr(pos, first - pos), text.substr(first + 1, second - first - 1));
    pos = second + 1;
  }
  return out;
}

ZorvFieldTrials::ZorvFieldTrials() : ZorvFieldTrials(zorv_rt::env_var("ZORV_FIELD_TRIALS")) {}

ZorvFieldTrials::ZorvFieldTrials(const std::optional<std::string>& env_value) {
  if (env_value) entries_ = parse_field_trials(*env_value);
}

std::string ZorvFieldTrials::Lookup(absl::string_view key) const {
  std::string_view name(key.data(), key.size());
  // The first match wins, so of two entries with one name the earlier counts. An entry with an
  // empty value hides the built-in trial of that name, yet the composite reads it as no answer and
  // asks its next member.
  for (const auto& [entry, value] : entries_)
    if (entry == name) return value;
  for (const auto& [entry, value] : kBuiltIn)
    if (entry == name) return std::string(value);
  return {};
}

// Copies the parsed entries instead of reading the variable again, so a later change of the
// environment cannot make the clone differ.
std::unique_ptr<FieldTrialsBase> ZorvFieldTrials::clone() const { return std::make_unique<ZorvFieldTrials>(*this); }

std::string ZeroPlayoutDelayFieldTrials::Lookup(absl::string_view key) const {
  return key == "WebRTC-ForcePlayoutDelay" ? "min_ms:0,max_ms:0" : "";
}

std::unique_ptr<FieldTrialsBase> ZeroPlayoutDelayFieldTrials::clone() const {
  return std::make_unique<ZeroPlayoutDelayFieldTrials>();
}

std::string EnableWarpFieldTrials::Lookup(absl::string_view key) const {
  return key == "WebRTC-IceHandshakeDtls" ? "Enabled" : "";
}

std::unique_ptr<FieldTrialsBase> EnableWarpFieldTrials::clone() const {
  return std::make_unique<EnableWarpFieldTrials>();
}

std::string CompositeFieldTrials::Lookup(absl::string_view key) const {
  for (const auto& member : members_)
    if (auto value = member->Lookup(key); !value.empty()) return value;
  return {};
}

std::unique_ptr<FieldTrialsBase> CompositeFieldTrials::clone() const {
  auto copy = std::make_unique<CompositeFieldTrials>();
  // Cloned in order, because the order decides which member wins.
  for (const auto& member : members_) copy->add(member->clone());
  return copy;
}

std::unique_ptr<CompositeFieldTrials> make_field_trials(bool zero_playout_delay, bool warp) {
  auto trials = std::make_unique<CompositeFieldTrials>();
  trials->add(std::make_unique<ZorvFieldTrials>());
  if (zero_playout_delay) trials->add(std::make_unique<ZeroPlayoutDelayFieldTrials>());
  if (warp) trials->add(std::make_unique<EnableWarpFieldTrials>());
  return trials;
}

}  // namespace livekit_ffi
