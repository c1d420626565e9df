// The keys of end-to-end encryption: every key is filed in the one key provider of the process,
// and what we send goes out under the index last set for our own identity, in every room.
#include "session/keys.h"

#include "session/call_session.h"
#include "zorv_rt/log.h"

namespace zorv_call::session {

namespace {

auto& log() {
  static auto l = zorv_rt::logger("zorv_call::session");
  return l;
}

}  // namespace

void Keys::file(const std::string& identity, int32_t index, std::vector<uint8_t> key) {
  // The provider gets the key before the tables do, and the vector is moved only in the last step
  // because this call still needs it. The two tables are locked one after the other, never nested.
  provider_.set_key(livekit::room::participant::ParticipantIdentity{identity}, index, key);
  indexes_.with([&](auto& k) { k[identity] = index; });
  keys_.with([&](auto& k) { k[identity] = std::move(key); });
}

std::optional<std::pair<int32_t, std::vector<uint8_t>>> Keys::latest(const std::string& identity) const {
  auto index = indexes_.with([&](const auto& k) -> std::optional<int32_t> {
    auto it = k.find(identity);
    return it == k.end() ? std::nullopt : std::optional(it->second);
  });
  if (!index) return std::nullopt;
  auto key = keys_.with([&](const auto& k) {
    auto it = k.find(identity);
    return it == k.end() ? std::vector<uint8_t>{} : it->second;
  });
  return std::pair{*index, std::move(key)};
}

void Keys::apply_own(Guarded<RoomTable>& rooms) {
  // All three locks stay held through the loop, taken in rank order (key indexes, keys, rooms),
  // since a debug build aborts on any other. Neither the tables nor the set of rooms can change
  // halfway.
  auto indexes_lock = indexes_.lock();
  auto keys_lock = keys_.lock();
  auto rooms_lock = rooms.lock();
  const auto& indexes = *indexes_lock;
  const auto& own_keys = *keys_lock;
  for (const auto& [name, room] : *rooms_lock) {
    const auto own = room->local_participant().identity();
    auto index = indexes.find(own.value);
    if (index == indexes.end()) continue;
    // Sets an already filed key once more for its effect on the provider's latest index: if ours
    // is 2 and another participant's key was just filed under 5, this makes 2 the latest again.
    if (auto key = own_keys.find(own.value); key != own_keys.end()) provider_.set_key(own, index->second, key->second);
    int count = 0;
    for (const auto& [id, cryptor] : room->e2ee_manager().frame_cryptors()) {
      if (id.first != own.value) continue;
      cryptor->set_key_index(index->second);
      ++count;
    }
    log()->debug("what we send goes out with our key {}: {} tracks", index->second, count);
  }
}

void CallSession::set_key(const std::string& identity, int32_t key_index, std::vector<uint8_t> key) {
  keys_.file(identity, key_index, std::move(key));
  // Filing moved the provider's latest index, which our data packets use: put ours back.
  apply_own_key();

  std::vector<std::string> own_rooms = rooms_.with([&](const auto& table) {
    std::vector<std::string> names;
    for (const auto& [name, room] : table)
      if (room->local_participant().identity().value == identity) names.push_back(name);
    return names;
  });
  // A caller outside the runtime falls back on the session's own; with neither, the key stays
  // filed and applied but no codecs are announced.
  std::optional<zorv_rt::Handle> runtime =
      zorv_rt::Handle::in_runtime() ? std::optional(zorv_rt::Handle::current()) : this->runtime();
  if (!runtime) return;
  // Spawned after the rooms lock is gone; each detached task keeps the session alive through its
  // shared pointer.
  for (auto& name : own_rooms)
    runtime->spawn(announce_codecs(shared_from_this(), std::move(name)), "codec announcement").detach();
}

void CallSession::apply_own_key() { keys_.apply_own(rooms_); }

}  // namespace zorv_call::session
