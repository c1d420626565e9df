// The keys of end-to-end encryption: every key is filed in the one key provider of the process,
// and what we send goes out under the index last set for our own identity, in every room.
#include "session/call_session.h"
#include "zorv_rt/log.h"

namespace zorv_call::session {

namespace {

auto& log() {
  static auto l = zorv_rt::logger("zorv_call::session");
  return l;
}

}  // namespace

void CallSession::set_key(const std::string& identity, int32_t key_index, std::vector<uint8_t> key) {
  key_provider.set_key(livekit::room::participant::ParticipantIdentity{identity}, key_index, key);
  key_indexes.with([&](KeyIndexes& k) { k[identity] = key_index; });
  keys.with([&](Keys& k) { k[identity] = std::move(key); });
  // Filing moved the provider's latest index, which our data packets use: put ours back.
  apply_own_key();

  std::vector<std::string> own_rooms = rooms.with([&](const auto& table) {
    std::vector<std::string> names;
    for (const auto& [name, room] : table)
      if (room->local_participant().identity().value == identity) names.push_back(name);
    return names;
  });
  std::optional<zorv_rt::Handle> runtime =
      zorv_rt::Handle::in_runtime() ? std::optional(zorv_rt::Handle::current()) : this->runtime();
  if (!runtime) return;
  for (auto& name : own_rooms) runtime->spawn(announce_codecs(std::move(name)), "codec announcement").detach();
}

void CallSession::apply_own_key() {
  auto indexes_lock = key_indexes.lock();
  auto keys_lock = keys.lock();
  auto rooms_lock = rooms.lock();
  const auto& indexes = *indexes_lock;
  const auto& own_keys = *keys_lock;
  for (const auto& [name, room] : *rooms_lock) {
    const auto own = room->local_participant().identity();
    auto index = indexes.find(own.value);
    if (index == indexes.end()) continue;
    if (auto key = own_keys.find(own.value); key != own_keys.end())
      key_provider.set_key(own, index->second, key->second);
    int count = 0;
    for (const auto& [id, cryptor] : room->e2ee_manager().frame_cryptors()) {
      if (id.first != own.value) continue;
      cryptor->set_key_index(index->second);
      ++count;
    }
    log()->debug("what we send goes out with our key {}: {} tracks", index->second, count);
  }
}

}  // namespace zorv_call::session
