// What the session drops when a room goes, and the small look-ups of its rooms table.
#include <algorithm>

#include "session/call_session.h"
#include "session/microphone.h"
#include "session/track_keys.h"

namespace zorv_call::session {

namespace {

template <class Map>
void erase_prefix(Map& map, const std::string& prefix) {
  std::erase_if(map, [&](const auto& entry) { return entry.first.starts_with(prefix); });
}

}  // namespace

void CallSession::forget_room(const std::string& room) {
  const std::string prefix = room_prefix(room);
  remote_videos.with([&](auto& m) { erase_prefix(m, prefix); });
  own_cameras.with([&](auto& m) { erase_prefix(m, prefix); });
  screen_watchers.with([&](auto& m) { erase_prefix(m, prefix); });
  let_go_held_off_in(room);
  // The records are dropped outside the locks: dropping one stops a capture.
  std::optional<ScreenShareRecord> share;
  std::optional<CameraRecord> cam;
  {
    auto s = screen_share.lock();
    if (*s && (*s)->room == room) share = std::exchange(*s, std::nullopt);
    auto c = camera.lock();
    if (*c && (*c)->room == room) cam = std::exchange(*c, std::nullopt);
  }
}

void CallSession::forget_microphone(const std::string& room) {
  const bool none_left = rooms.with([](const auto& m) { return m.empty(); });
  std::optional<MicrophonePublication> dropped;
  {
    auto m = microphone.lock();
    if (!*m || !(none_left || (*m)->room == room)) return;
    dropped.emplace(std::move(**m));
    m->reset();
    auto holder = audio->processing_module();
    RankedLock processing(holder->mu, LockRank::processing);
    holder->record.reset();
  }
}

void CallSession::forget_replaced_room(const std::string& room, const std::shared_ptr<Room>& old) {
  // The new room's guard starts from nothing held off; the old guard can hold nothing any more.
  let_go_held_off_in(room);
  auto in_old = [&](const std::weak_ptr<Room>& handle) { return !handle.owner_before(old) && !old.owner_before(handle); };
  // The records leave their slots here and are dropped at the end, outside the locks; the old
  // room's closing takes their publications down.
  auto mic = microphone.with([&](auto& slot) -> std::optional<MicrophonePublication> {
    if (slot && in_old(slot->handle)) return take_record(slot);
    return std::nullopt;
  });
  auto share = screen_share.with([&](auto& slot) -> std::optional<ScreenShareRecord> {
    if (slot && in_old(slot->handle)) return std::exchange(slot, std::nullopt);
    return std::nullopt;
  });
  auto cam = camera.with([&](auto& slot) -> std::optional<CameraRecord> {
    if (slot && in_old(slot->handle)) return std::exchange(slot, std::nullopt);
    return std::nullopt;
  });
  if (mic) {
    clear_processing(*this);
    show_microphone_level(*this, false);
    emit(event::Microphone{room, false});
  }
  if (share) emit(event::ScreenShare{room, false});
  if (cam) {
    const auto key = track_key(room, old->local_participant().identity().value, "camera");
    own_cameras.with([&](auto& m) { m.erase(key); });
    emit(event::Camera{room, false});
  }
}

void CallSession::release_audio_when_idle() {
  auto table = rooms.lock();
  auto calls = pending_.lock();
  if (!table->empty() || !calls->connecting.empty()) return;
  if (!audio_in_use_.exchange(false)) return;
  audio->release_speakers();
  speakers_released_.fetch_add(1);
}

std::vector<std::string> CallSession::room_names() const {
  return rooms.with([](const auto& m) {
    std::vector<std::string> names;
    names.reserve(m.size());
    for (const auto& [name, _] : m) names.push_back(name);
    return names;
  });
}

std::shared_ptr<Room> CallSession::room_named(const std::string& room) const {
  return rooms.with([&](const auto& m) { return room_of(m, room); });
}

bool CallSession::is_current(const std::string& room, const std::weak_ptr<Room>& handle) const {
  auto now = room_named(room);
  return now && !now.owner_before(handle) && !handle.owner_before(now);
}

std::shared_ptr<Room> CallSession::room_of(const RoomTable& rooms,
                                           const std::string& name) {
  auto it = rooms.find(name);
  return it == rooms.end() ? nullptr : it->second;
}

bool CallSession::is_alone(const std::shared_ptr<Room>& room) { return room && room->remote_participants().empty(); }

}  // namespace zorv_call::session
