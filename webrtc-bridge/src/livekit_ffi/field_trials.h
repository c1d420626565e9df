#pragma once
// The field trials each peer connection factory hands to the library: the program's own view
// (ZORV_FIELD_TRIALS first, then the built-in trials), then one view per factory option.
#include <api/field_trials_view.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace livekit_ffi {

class FieldTrialsBase : public webrtc::FieldTrialsView {
 public:
  // The library may copy a view; copies answer identically.
  virtual std::unique_ptr<FieldTrialsBase> clone() const = 0;
};

class ZorvFieldTrials final : public FieldTrialsBase {
 public:
  // Reads ZORV_FIELD_TRIALS now.
  ZorvFieldTrials();
  // From a given value of the variable (nullopt: unset).
  explicit ZorvFieldTrials(const std::optional<std::string>& env_value);

  std::string Lookup(absl::string_view key) const override;
  std::unique_ptr<FieldTrialsBase> clone() const override;

  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

class ZeroPlayoutDelayFieldTrials final : public FieldTrialsBase {
 public:
  std::string Lookup(absl::string_view key) const override;
  std::unique_ptr<FieldTrialsBase> clone() const override;
};

class EnableWarpFieldTrials final : public FieldTrialsBase {
 public:
  std::string Lookup(absl::string_view key) const override;
  std::unique_ptr<FieldTrialsBase> clone() const override;
};

// Asks its members in order; the first non-empty answer wins.
class CompositeFieldTrials final : public FieldTrialsBase {
 public:
  void add(std::unique_ptr<FieldTrialsBase> member) { members_.push_back(std::move(member)); }
  std::string Lookup(absl::string_view key) const override;
  std::unique_ptr<FieldTrialsBase> clone() const override;
  size_t size() const { return members_.size(); }

 private:
  std::vector<std::unique_ptr<FieldTrialsBase>> members_;
};

// "name/value/name/value/": pairs each closed by "/"; a trailing piece without both is ignored.
std::vector<std::pair<std::string, std::string>> parse_field_trials(std::string_view text);

std::unique_ptr<CompositeFieldTrials> make_field_trials(bool zero_playout_delay, bool warp);

}  // namespace livekit_ffi
