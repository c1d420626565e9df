// The own camera's slot and the own videos. Each step is one look or change under one lock; what
// stops a capture is let go by the callers, outside it.
#include "session/own_camera.h"

#include "session/track_keys.h"

namespace zorv_call::session {

// The generation is compared under the slot's lock, right before the store. If command 1 is still
// opening its camera when command 2 asks for a generation, requests_ is 2 and command 1 gets its
// record back as the unexpected value, for its caller to let go. A success that holds nothing
// means the slot was empty.
std::expected<std::optional<CameraRecord>, CameraRecord> OwnCamera::store_if_latest(uint64_t generation,
                                                                                    CameraRecord record) {
  return slot_.with([&](auto& slot) -> std::expected<std::optional<CameraRecord>, CameraRecord> {
    if (requests_.load() != generation) return std::unexpected(std::move(record));
    return std::exchange(slot, std::move(record));
  });
}

std::optional<CameraRecord> OwnCamera::take_if(const Which& which) {
  return slot_.with([&](auto& slot) -> std::optional<CameraRecord> {
    if (!slot || !which(*slot)) return std::nullopt;
    // An exchange rather than a plain move: a moved-from optional still counts as filled, and the
    // slot must read as empty afterwards.
    return std::exchange(slot, std::nullopt);
  });
}

bool OwnCamera::renamed(const std::string& room, const std::string& old_sid, const std::string& new_sid) {
  return slot_.with([&](auto& c) {
    // A rename that comes late, after a camera with another sid took the slot, changes nothing.
    if (!c || c->room != room || c->sid != old_sid) return false;
    c->sid = new_sid;
    return true;
  });
}

void OwnCamera::keep_video(const std::string& key, LocalVideoTrack track) {
  videos_.with([&](auto& m) { m.insert_or_assign(key, std::move(track)); });
}

std::optional<livekit::room::track::LocalVideoTrack> OwnCamera::video(const std::string& key) const {
  return videos_.with([&](const auto& m) -> std::optional<LocalVideoTrack> {
    auto it = m.find(key);
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
}

void OwnCamera::forget_video(const std::string& key, const std::string& track_id) {
  videos_.with([&](auto& m) {
    auto it = m.find(key);
    // A late clean-up of an earlier track must not remove the newer one kept under the same key.
    // An entry without an rtc_track stays too.
    if (it != m.end() && it->second.inner()->rtc_track && it->second.inner()->rtc_track->id() == track_id) m.erase(it);
  });
}

void OwnCamera::forget_video(const std::string& key) {
  videos_.with([&](auto& m) { m.erase(key); });
}

void OwnCamera::forget_videos_of(const std::string& room) {
  const std::string prefix = room_prefix(room);
  videos_.with([&](auto& m) { std::erase_if(m, [&](const auto& e) { return e.first.starts_with(prefix); }); });
}

void OwnCamera::forget_cameras_of(const std::string& room) {
  const std::string prefix = room_prefix(room);
  videos_.with([&](auto& m) {
    // The suffix spares the room's own videos that are kept under other endings.
    std::erase_if(m, [&](const auto& e) { return e.first.starts_with(prefix) && e.first.ends_with("/camera"); });
  });
}

std::optional<CameraRecord> OwnCamera::record_for_testing() const {
  auto copy = slot_.with([](const auto& slot) { return slot; });
  if (copy) copy->stop.reset();
  return copy;
}

void OwnCamera::set_for_testing(std::optional<CameraRecord> record) {
  // `old` keeps the replaced record alive until the slot's lock is released, so its destructor
  // runs outside it.
  auto old = slot_.with([&](auto& slot) { return std::exchange(slot, std::move(record)); });
}

std::set<std::string> OwnCamera::video_keys_for_testing() const {
  return videos_.with([](const auto& m) {
    std::set<std::string> keys;
    for (const auto& [key, _] : m) keys.insert(key);
    return keys;
  });
}

}  // namespace zorv_call::session
