#include "media/sync_hold.h"

#include <algorithm>
#include <optional>

#include "media/sync_answer.h"

namespace zorv_lib::media {
namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

// Left of the request's time after the server's wait, for the answer to come back.
constexpr milliseconds kServerMargin = 10s;
// No shorter wait is asked for when the request's time runs out: the page asks again instead.
constexpr milliseconds kShortestHeldWait = 5s;
// An empty answer that came sooner than this is the server's own (one that does not wait, or
// that is stopping): it goes to the page, which is no busier than it would be asking itself.
constexpr milliseconds kShortestServerWait = 1s;
// Tokens seen at once: a few accounts, or one signed in again and again.
constexpr std::size_t kTokensKept = 16;

}  // namespace

std::expected<FetchedMedia, std::string> SyncHold::answer(const SyncRequest& request, const FetchLimits& limits,
                                                          const Fetch& fetch, const std::atomic_bool& gone,
                                                          const Clock& now) {
  const auto deadline = now() + request.time_limit;
  // A poll that does not wait, or asks for everything again, goes its own way.
  const bool may_hold = request.wait >= kShortestServerWait && !request.full_state;
  const auto handed = [&](const std::optional<SyncAnswerGist>& gist) {
    std::lock_guard lock(mutex_);
    if (!gist) {
      handed_counts_.erase(request.token);
      return;
    }
    if (handed_counts_.size() >= kTokensKept && !handed_counts_.contains(request.token)) handed_counts_.clear();
    handed_counts_.insert_or_assign(request.token, gist->key_counts);
  };
  const auto same_counts_as_handed = [&](const SyncAnswerGist& gist) {
    std::lock_guard lock(mutex_);
    auto it = handed_counts_.find(request.token);
    return it != handed_counts_.end() && it->second == gist.key_counts;
  };

  std::string url = request.url;
  std::optional<FetchedMedia> held;
  for (;;) {
    const auto asked_at = now();
    FetchLimits ask_limits = limits;
    ask_limits.time_limit = std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(deadline - asked_at));
    auto fetched = fetch(url, request.token, ask_limits);
    // The empty answer already held is a sound place to go on from; the page's next poll meets
    // the failure itself.
    if (!fetched || fetched->status != 200) return held ? std::expected<FetchedMedia, std::string>(std::move(*held)) : fetched;
    const auto gist = sync_answer_gist(fetched->body);
    const auto answered_at = now();
    const bool empty = may_hold && gist && gist->idle && same_counts_as_handed(*gist);
    const auto next_wait = std::min(request.wait, std::chrono::duration_cast<milliseconds>(deadline - answered_at) - kServerMargin);
    // Nobody waits for it: what the page was last given stays as it was.
    if (gone.load()) return fetched;
    if (!empty || answered_at - asked_at < kShortestServerWait || next_wait < kShortestHeldWait) {
      handed(gist);
      return fetched;
    }
    url = sync_at_position(url, gist->next_batch, next_wait);
    held = std::move(*fetched);
  }
}

}  // namespace zorv_lib::media
