// What the session drops when a room goes, and the small look-ups of its rooms table.
#include <algorithm>

#include "session/call_session.h"
#include "session/microphone.h"
#include "session/track_keys.h"

namespace zorv_call::session {

void CallSession::forget_room(const std::string& room) {
  remote_.forget_room(room);
  camera_.forget_videos_of(room);
  // The records are dropped outside the locks: dropping one stops a capture.
  auto share = screen_.take_if([&](const ScreenShareRecord& s) { return s.room == room; });
  auto cam = camera_.take_if([&](const CameraRecord& c) { return c.room == room; });
}

void CallSession::forget_microphone(const std::string& room) {
  const bool none_left = rooms_.with([](const auto& m) { return m.empty(); });
  // Dropped outside the slot's lock: dropping it closes the microphone.
  auto dropped = microphone_.forget_if([&](const MicrophonePublication& m) { return none_left || m.room == room; });
}

void CallSession::forget_replaced_room(const std::string& room, const std::shared_ptr<Room>& old) {
  // The new room's guard starts from nothing held off; the old guard can hold nothing any more.
  let_go_held_off_in(room);
  auto in_old = [&](const std::weak_ptr<Room>& handle) { return !handle.owner_before(old) && !old.owner_before(handle); };
  // The records leave their slots here and are dropped at the end, outside the locks; the old
  // room's closing takes their publications down.
  auto mic = microphone_.take_if([&](const MicrophonePublication& m) { return in_old(m.handle); });
  auto share = screen_.take_if([&](const ScreenShareRecord& s) { return in_old(s.handle); });
  auto cam = camera_.take_if([&](const CameraRecord& c) { return in_old(c.handle); });
  if (mic) {
    microphone_.clear_processing();
    microphone_.show_level(false);
    emit(event::Microphone{room, false});
  }
  if (share) emit(event::ScreenShare{room, false});
  if (cam) {
    const auto key = track_key(room, old->local_participant().identity().value, "camera");
    camera_.forget_video(key);
    emit(event::Camera{room, false});
  }
}

void CallSession::release_audio_when_idle() {
  auto table = rooms_.lock();
  auto calls = pending_.lock();
  if (!table->empty() || !calls->connecting.empty()) return;
  if (!audio_in_use_.exchange(false)) return;
  audio_->release_speakers();
  speakers_released_.fetch_add(1);
}

bool CallSession::take_out_room(const std::string& room, const std::weak_ptr<Room>& handle) {
  auto table = rooms_.lock();
  auto it = table->find(room);
  if (it == table->end() || it->second.owner_before(handle) || handle.owner_before(it->second)) return false;
  table->erase(it);
  return true;
}

std::vector<std::string> CallSession::room_names() const {
  return rooms_.with([](const auto& m) {
    std::vector<std::string> names;
    names.reserve(m.size());
    for (const auto& [name, _] : m) names.push_back(name);
    return names;
  });
}

std::shared_ptr<Room> CallSession::room_named(const std::string& room) const {
  return rooms_.with([&](const auto& m) { return room_of(m, room); });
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
