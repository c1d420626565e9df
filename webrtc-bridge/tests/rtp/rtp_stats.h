/*
 * Turns the callback form of get_stats into a plain call for the tests. stats_of moves a promise
 * into a context box and waits on its future, while the callback takes the promise back out and
 * fulfils it with the report. The reading helpers work on the returned text alone and parse it
 * anew on each call.
 */
#pragma once
// Blocking statistics of one sender or receiver, and reading entries out of the JSON report.
#include <nlohmann/json.hpp>

#include <future>
#include <string>
#include <vector>

#include "bridge_peer.h"
#include "livekit_ffi/rtp_objects.h"

namespace bridge_test {

// The thread name is taken inside the callback, so it tells where the reply was delivered and not
// who waited for it.
struct StatsReply {
  std::string json;
  std::string thread;
};

inline void sender_stats_done(webrtc_bridge::rtp_sender::ffi::SenderContextBox ctx, std::string json) {
  ctx->take<std::promise<StatsReply>>().set_value({std::move(json), thread_name()});
}
inline void receiver_stats_done(webrtc_bridge::rtp_receiver::ffi::ReceiverContextBox ctx, std::string json) {
  ctx->take<std::promise<StatsReply>>().set_value({std::move(json), thread_name()});
}

inline StatsReply wait_reply(std::future<StatsReply>& future) {
  // A missing reply becomes an exception after kWait, which fails the test instead of hanging it.
  if (future.wait_for(kWait) != std::future_status::ready) throw std::runtime_error("no statistics");
  return future.get();
}

inline StatsReply stats_of(const livekit_ffi::RtpSender& sender) {
  std::promise<StatsReply> promise;
  // The future has to be taken before the promise is moved into the context, since the moved-from
  // promise has no state left.
  auto future = promise.get_future();
  sender.get_stats(webrtc_bridge::rtp_sender::ffi::SenderContext::make(std::move(promise)), &sender_stats_done);
  return wait_reply(future);
}

inline StatsReply stats_of(const livekit_ffi::RtpReceiver& receiver) {
  std::promise<StatsReply> promise;
  auto future = promise.get_future();
  receiver.get_stats(webrtc_bridge::rtp_receiver::ffi::ReceiverContext::make(std::move(promise)),
                     &receiver_stats_done);
  return wait_reply(future);
}

// Every entry of `type` in a report.
inline std::vector<nlohmann::json> entries(const std::string& report, const std::string& type) {
  std::vector<nlohmann::json> out;
  const auto parsed = nlohmann::json::parse(report);
  // The report is one object keyed by entry id. An entry without a "type" counts as having an
  // empty one.
  for (const auto& [id, entry] : parsed.items())
    if (entry.value("type", "") == type) out.push_back(entry);
  return out;
}

// A numeric member of the first entry of `type`, or -1.
inline double first_value(const std::string& report, const std::string& type, const std::string& key) {
  auto found = entries(report, type);
  if (found.empty() || !found[0].contains(key) || !found[0][key].is_number()) return -1;
  return found[0][key].get<double>();
}

}  // namespace bridge_test
