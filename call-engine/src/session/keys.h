#pragma once
// The keys of end-to-end encryption: the one key provider of the process, and the key and index
// the key command set last per identity, which the own tracks of every room are put under again
// whenever a key is filed or a room or track comes.
//
//   keys.file("me", 2, bytes);     // the provider learns it; "me" sends under index 2 from now on
//   keys.apply_own(rooms);          // each room's own tracks go out under its identity's index
//
// Threads: any; each table has its own lock (ranks key indexes, keys: guarded.h), held for one
// look-up or update. apply_own takes both and then the rooms table.
// Cancellation: nothing awaits. Errors: none; a key the provider refuses is dropped by it.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "room/e2ee/manager.h"
#include "room/room.h"
#include "session/guarded.h"

namespace zorv_call::session {

// The session's rooms by name.
using RoomTable = std::map<std::string, std::shared_ptr<livekit::room::Room>>;

class Keys {
 public:
  explicit Keys(livekit::room::e2ee::KeyProvider provider) : provider_(std::move(provider)) {}

  const livekit::room::e2ee::KeyProvider& provider() const { return provider_; }
  // Files the identity's key in the provider and keeps it, with its index, as that identity's latest.
  void file(const std::string& identity, int32_t index, std::vector<uint8_t> key);
  // The index and key filed last for the identity; none before the first.
  std::optional<std::pair<int32_t, std::vector<uint8_t>>> latest(const std::string& identity) const;
  // Puts the own key (and its index) on every own track's cryptor in every room of the table.
  void apply_own(Guarded<RoomTable>& rooms);

 private:
  const livekit::room::e2ee::KeyProvider provider_;
  Guarded<std::map<std::string, int32_t>> indexes_{LockRank::key_indexes};
  Guarded<std::map<std::string, std::vector<uint8_t>>> keys_{LockRank::keys};
};

}  // namespace zorv_call::session
