/*
 * Keeps the data track publications and subscriptions and turns one publisher packet into a copy
 * per subscriber. Tracks are stored by sid, and a second index from publisher and handle to sid
 * must change together with them, because routing looks up the index and then expects the track to
 * exist. Public methods take the mutex and the helpers ending in _locked rely on it being held.
 * Results are returned as copies, so callers send them after the lock is gone.
 */
#include "data_track/data_track_relay.h"

namespace livekit_test::data_track {

namespace {

// Byte 0 holds the version in its high nibble; bytes 1 and 2 the handle, big endian.
constexpr std::size_t kHeaderSize = 13;

// Carries the original request back, so the client can tell which publication was refused.
lp::RequestResponse refusal(const lp::PublishDataTrackRequest& request, lp::RequestResponse::Reason reason,
                            std::string message) {
  lp::RequestResponse r;
  r.reason = reason;
  r.message = std::move(message);
  r.request = lp::RequestResponse::PublishDataTrack{request};
  return r;
}

}  // namespace

std::variant<lp::DataTrackInfo, lp::RequestResponse> DataTrackRelay::publish(const std::string& publisher_sid,
                                                                             const std::string& publisher_identity,
                                                                             const lp::PublishDataTrackRequest& request) {
  using Reason = lp::RequestResponse::Reason;
  std::lock_guard lock(mutex_);
  if (refuse_) return refusal(request, Reason::NotAllowed, "data track publication not allowed");
  // Handles must fit the 16 bits of the packet header. Without this check 65536 would become 0 in
  // the cast below.
  if (request.pub_handle == 0 || request.pub_handle > 0xffff)
    return refusal(request, Reason::InvalidHandle, "invalid handle");
  if (request.name.empty()) return refusal(request, Reason::InvalidName, "empty name");
  const auto handle = static_cast<std::uint16_t>(request.pub_handle);
  if (by_pub_.contains({publisher_sid, handle})) return refusal(request, Reason::DuplicateHandle, "duplicate handle");
  // Names are unique per publisher only; two participants may use the same name.
  for (const auto& [sid, t] : tracks_)
    if (t.publisher_sid == publisher_sid && t.info.name == request.name)
      return refusal(request, Reason::DuplicateName, "duplicate name");
  Track track;
  track.publisher_sid = publisher_sid;
  track.publisher_identity = publisher_identity;
  track.info.pub_handle = handle;
  track.info.sid = "DTR_" + std::to_string(next_track_++);
  track.info.name = request.name;
  track.info.encryption = request.encryption;
  track.info.frame_encoding = request.frame_encoding;
  track.info.schema = request.schema;
  by_pub_[{publisher_sid, handle}] = track.info.sid;
  // Copied out before the track is moved into the map, since the sid serves as key and the info is
  // the result.
  auto info = track.info;
  tracks_.emplace(info.sid, std::move(track));
  return info;
}

std::optional<DataTrackRelay::Unpublished> DataTrackRelay::unpublish(const std::string& publisher_sid,
                                                                     std::uint32_t handle) {
  std::lock_guard lock(mutex_);
  if (handle == 0 || handle > 0xffff) return std::nullopt;
  auto it = by_pub_.find({publisher_sid, static_cast<std::uint16_t>(handle)});
  if (it == by_pub_.end()) return std::nullopt;
  Unpublished out;
  // The info has to be copied first, because the removal destroys the track.
  out.info = tracks_.at(it->second).info;
  out.tables = remove_track_locked(it->second);
  return out;
}

std::vector<DataTrackRelay::TableUpdate> DataTrackRelay::participant_left(const std::string& sid) {
  std::lock_guard lock(mutex_);
  // The sids are collected first, as remove_track_locked erases from tracks_ and would invalidate
  // this iteration.
  std::vector<std::string> own;
  for (const auto& [track_sid, t] : tracks_)
    if (t.publisher_sid == sid) own.push_back(track_sid);
  std::map<std::string, lp::DataTrackSubscriberHandles> tables;
  // A subscriber of several removed tracks gets a table per removal. The later one replaces the
  // earlier, so only the final state is returned.
  for (const auto& track_sid : own)
    for (auto& [subscriber, table] : remove_track_locked(track_sid)) tables[subscriber] = std::move(table);
  // Ends the leaver's own subscriptions. Nobody else's table depends on them, so this adds no
  // updates.
  for (auto& [track_sid, t] : tracks_) t.subscribers.erase(sid);
  next_sub_handle_.erase(sid);
  tables.erase(sid);
  return {tables.begin(), tables.end()};
}

std::vector<lp::DataTrackInfo> DataTrackRelay::tracks_of(const std::string& publisher_sid) const {
  std::lock_guard lock(mutex_);
  std::vector<lp::DataTrackInfo> out;
  for (const auto& [sid, t] : tracks_)
    if (t.publisher_sid == publisher_sid) out.push_back(t.info);
  return out;
}

std::vector<std::pair<std::string, std::vector<std::uint8_t>>> DataTrackRelay::route(
    const std::string& publisher_sid, std::span<const std::uint8_t> packet) {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> out;
  // The size check comes first, so the header bytes read here and below exist. Versions other than
  // 0 are counted as unroutable.
  if (packet.size() < kHeaderSize || (packet[0] >> 4) != 0) {
    ++unroutable_;
    return out;
  }
  // Bytes 0x01 and 0x02 give 0x0102, which is 258.
  const auto handle = static_cast<std::uint16_t>(packet[1] << 8 | packet[2]);
  auto it = by_pub_.find({publisher_sid, handle});
  if (it == by_pub_.end()) {
    ++unroutable_;
    return out;
  }
  // Each subscriber knows the track by its own handle, so each copy is rewritten. The rest of the
  // packet stays untouched.
  for (const auto& [subscriber, sub_handle] : tracks_.at(it->second).subscribers) {
    std::vector<std::uint8_t> copy(packet.begin(), packet.end());
    copy[1] = static_cast<std::uint8_t>(sub_handle >> 8);
    copy[2] = static_cast<std::uint8_t>(sub_handle);
    out.emplace_back(subscriber, std::move(copy));
  }
  // Counts the publisher's packet once, whether it has no subscribers or many.
  ++routed_;
  return out;
}

std::uint64_t DataTrackRelay::routed_packets() const {
  std::lock_guard lock(mutex_);
  return routed_;
}

std::uint64_t DataTrackRelay::unroutable_packets() const {
  std::lock_guard lock(mutex_);
  return unroutable_;
}

void DataTrackRelay::refuse_publications(bool refuse) {
  std::lock_guard lock(mutex_);
  refuse_ = refuse;
}

bool DataTrackRelay::subscribe_locked(const std::string& subscriber, const std::string& track_sid) {
  auto& t = tracks_.at(track_sid);
  // An existing subscription keeps its handle, and publishers cannot subscribe to their own
  // tracks. Both cases report no change.
  if (t.subscribers.contains(subscriber) || t.publisher_sid == subscriber) return false;
  // Holds the last handle given out, starting at 0 for a new subscriber, so the first handle is 1.
  // Numbers are not reused after an unsubscribe, and at 0xffff further subscriptions are turned
  // down instead of wrapping around.
  auto& next = next_sub_handle_[subscriber];
  if (next == 0xffff) return false;
  t.subscribers[subscriber] = ++next;
  return true;
}

bool DataTrackRelay::unsubscribe_locked(const std::string& subscriber, const std::string& track_sid) {
  auto it = tracks_.find(track_sid);
  return it != tracks_.end() && it->second.subscribers.erase(subscriber) > 0;
}

// Builds the whole table from the tracks, not a difference. It is empty once the last subscription
// is gone.
lp::DataTrackSubscriberHandles DataTrackRelay::table_locked(const std::string& subscriber) const {
  lp::DataTrackSubscriberHandles table;
  for (const auto& [sid, t] : tracks_) {
    auto s = t.subscribers.find(subscriber);
    if (s == t.subscribers.end()) continue;
    lp::PublishedDataTrack entry;
    entry.publisher_identity = t.publisher_identity;
    entry.publisher_sid = t.publisher_sid;
    entry.track_sid = sid;
    table.sub_handles.emplace(s->second, std::move(entry));
  }
  return table;
}

std::vector<DataTrackRelay::TableUpdate> DataTrackRelay::remove_track_locked(const std::string& track_sid) {
  auto it = tracks_.find(track_sid);
  if (it == tracks_.end()) return {};
  // The subscribers are saved because they vanish with the track, and their tables must be built
  // after the removal to leave it out.
  std::vector<std::string> subscribers;
  for (const auto& [s, h] : it->second.subscribers) subscribers.push_back(s);
  // unpublish() passes a reference to the string stored in this index entry, so track_sid must not
  // be read after the erase.
  by_pub_.erase({it->second.publisher_sid, static_cast<std::uint16_t>(it->second.info.pub_handle)});
  tracks_.erase(it);
  std::vector<TableUpdate> out;
  for (auto& s : subscribers) out.emplace_back(s, table_locked(s));
  return out;
}

}  // namespace livekit_test::data_track
