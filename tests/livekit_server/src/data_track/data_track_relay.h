#pragma once
// The data-track layer of the test media server: publications with their "DTR_" sids,
// each subscriber's handle table, and the routing of a publisher's packets to its
// subscribers with the packet's handle rewritten to the subscriber's. It reads no more of a
// packet than its handle: what a packet carries is the clients' business. No networking;
// thread-safe.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/livekit_protocol.h"

namespace livekit_test::data_track {

namespace lp = livekit_protocol;

class DataTrackRelay {
 public:
  // A subscriber whose handle table changed, and its new table.
  using TableUpdate = std::pair<std::string, lp::DataTrackSubscriberHandles>;

  // The accepted publication, or the refusal to answer with.
  std::variant<lp::DataTrackInfo, lp::RequestResponse> publish(const std::string& publisher_sid,
                                                               const std::string& publisher_identity,
                                                               const lp::PublishDataTrackRequest& request);
  struct Unpublished {
    lp::DataTrackInfo info;
    std::vector<TableUpdate> tables;
  };
  std::optional<Unpublished> unpublish(const std::string& publisher_sid, std::uint32_t handle);
  // A participant left: its publications and subscriptions end.
  std::vector<TableUpdate> participant_left(const std::string& sid);

  // The participant's published data tracks, for its participant records.
  std::vector<lp::DataTrackInfo> tracks_of(const std::string& publisher_sid) const;

  // Applies a subscriber's updates; its new handle table when anything changed. `may_see`
  // says whether the subscriber may subscribe to a publisher (same room).
  template <class MaySee>
  std::optional<lp::DataTrackSubscriberHandles> update_subscription(const std::string& subscriber_sid,
                                                                    const lp::UpdateDataSubscription& update,
                                                                    MaySee may_see) {
    std::lock_guard lock(mutex_);
    bool changed = false;
    for (const auto& u : update.updates) {
      auto track = tracks_.find(u.track_sid);
      if (u.subscribe) {
        if (track == tracks_.end() || !may_see(track->second.publisher_sid)) continue;
        changed |= subscribe_locked(subscriber_sid, u.track_sid);
      } else {
        changed |= unsubscribe_locked(subscriber_sid, u.track_sid);
      }
    }
    if (!changed) return std::nullopt;
    return table_locked(subscriber_sid);
  }

  // Copies of a publisher's packet for each subscriber of the track it names, each with the
  // subscriber's handle. A packet too short for a header or of an unknown handle goes nowhere.
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> route(const std::string& publisher_sid,
                                                                      std::span<const std::uint8_t> packet);

  std::uint64_t routed_packets() const;
  std::uint64_t unroutable_packets() const;
  // Refuse every publication as not allowed (fault injection).
  void refuse_publications(bool refuse);

 private:
  struct Track {
    std::string publisher_sid;
    std::string publisher_identity;
    lp::DataTrackInfo info;
    std::map<std::string, std::uint16_t> subscribers;  // subscriber sid to its handle
  };
  bool subscribe_locked(const std::string& subscriber, const std::string& track_sid);
  bool unsubscribe_locked(const std::string& subscriber, const std::string& track_sid);
  lp::DataTrackSubscriberHandles table_locked(const std::string& subscriber) const;
  std::vector<TableUpdate> remove_track_locked(const std::string& track_sid);

  mutable std::mutex mutex_;
  std::map<std::string, Track> tracks_;                                   // by track sid
  std::map<std::pair<std::string, std::uint16_t>, std::string> by_pub_;   // (publisher, handle) to sid
  std::map<std::string, std::uint16_t> next_sub_handle_;                  // per subscriber
  std::uint64_t next_track_ = 1;
  std::uint64_t routed_ = 0;
  std::uint64_t unroutable_ = 0;
  bool refuse_ = false;
};

}  // namespace livekit_test::data_track
