// The page's sync poll held across the server's empty answers. A signed-in program that nothing
// happens to still wakes its page at the end of every poll (every 30 s), and the chat library's
// work on an empty answer (its crypto store's save above all) is most of what an idle program
// spends. An answer with nothing in it but the next position and the same key counts the page
// was last given is not handed to the page: the program asks again from that position, and
// answers the page with what comes, or with the last empty answer once the page's own time for
// the poll is nearly over. The page's next poll then starts from there, as if its poll had been
// one long one.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "media/media_fetch.h"
#include "media/sync_request.h"

namespace zorv_lib::media {

class SyncHold {
 public:
  using Fetch = std::function<std::expected<FetchedMedia, std::string>(const std::string& url, const std::string& token,
                                                                       const FetchLimits& limits)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // The answer for the page's poll `request`, fetched with `fetch` (each ask's time limit the
  // rest of the request's own). Once `gone` is set (the page gave up), nothing is asked again.
  std::expected<FetchedMedia, std::string> answer(const SyncRequest& request, const FetchLimits& limits, const Fetch& fetch,
                                                  const std::atomic_bool& gone, const Clock& now = std::chrono::steady_clock::now);

 private:
  // The key counts last handed to the page signed in with a token, by token.
  std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> handed_counts_;
};

}  // namespace zorv_lib::media
