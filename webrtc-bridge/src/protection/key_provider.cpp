/*
 * Keeps a ring of key sets per participant and moves the keys forward by ratcheting. Filing
 * material derives the encryption key first and then swaps a new set into a slot, so a reader that
 * already got a set from KeySetAt can go on using it. In shared-key mode one handler under
 * kSharedParticipantId is the source: a participant's handler is copied from it on first lookup,
 * and later shared keys and ratchets are pushed to the copies. Until that source exists,
 * SharedHandlerFor returns null.
 */
#include "protection/key_provider.h"

#include <algorithm>

#include "protection/crypto.h"

namespace webrtc {

// Requests of zero or less get 16 slots and large ones are capped: -5 gives 16, 300 gives 256. The
// result is at least 1, which the modulo by ring size in StoreMaterial and FinishRatchet relies
// on.
int ClampedKeyRingSize(int32_t requested) {
  if (requested <= 0) return 16;
  if (requested > 256) return 256;
  return requested;
}

ParticipantKeyHandler::ParticipantKeyHandler(const KeyProviderSettings& settings)
    : ParticipantKeyHandler(
          DerivationSettings{settings.ratchet_salt, settings.key_derivation, settings.failure_tolerance},
          static_cast<size_t>(ClampedKeyRingSize(settings.key_ring_size))) {}

ParticipantKeyHandler::ParticipantKeyHandler(const DerivationSettings& settings, size_t ring_size)
    : settings_(settings), key_ring_(ring_size) {}

// An index of -1 means the current slot. Other indexes are range-checked, not wrapped as in
// StoreMaterial, and a slot that holds no key yet also gives null.
ParticipantKeyHandler::KeySetPtr ParticipantKeyHandler::KeySetAt(int key_index) const {
  std::lock_guard lock(mutex_);
  if (key_index == -1) key_index = current_key_index_;
  if (key_index < 0 || key_index >= static_cast<int>(key_ring_.size())) return nullptr;
  return key_ring_[static_cast<size_t>(key_index)];
}

void ParticipantKeyHandler::StoreKey(std::span<const uint8_t> key, int key_index) {
  // StoreMaterial locks the same non-recursive mutex, so the lock for the two flags can be taken
  // only after it returns.
  StoreMaterial(key, key_index);
  std::lock_guard lock(mutex_);
  failure_count_ = 0;
  has_valid_key_ = true;
}

void ParticipantKeyHandler::StoreMaterial(std::span<const uint8_t> material, int key_index) {
  // Derived before the lock is taken: PBKDF2 is slow and the result does not depend on the ring.
  KeySetPtr key_set = MakeKeySet(material, kKeySizeBits);
  std::lock_guard lock(mutex_);
  // A negative index keeps the current one and overwrites its slot. Any other index wraps and
  // becomes current: 18 in a ring of 16 selects slot 2.
  if (key_index >= 0) current_key_index_ = key_index % static_cast<int>(key_ring_.size());
  key_ring_[static_cast<size_t>(current_key_index_)] = std::move(key_set);
  // Raised once slot and index are both in place and the lock is still held, so a cryptor that
  // sees the new count and calls KeySetAt finds this change.
  generation_.fetch_add(1, std::memory_order_release);
}

// Replaces the slot's material with the one derived from it and returns the new material so that
// it can be passed on. An empty slot or a failed ratchet derivation gives an empty result and
// leaves the ring as it was.
SecretBytes ParticipantKeyHandler::RatchetAt(int key_index) {
  KeySetPtr key_set = KeySetAt(key_index);
  if (!key_set) return {};
  SecretBytes next = NextMaterial(key_set->material);
  if (next.empty()) return {};
  StoreMaterial(next, key_index);
  std::lock_guard lock(mutex_);
  failure_count_ = 0;
  has_valid_key_ = true;
  return next;
}

// One ratchet step, with the same salt and derivation as the encryption key but 256 bits of output
// instead of 128. It does not touch the ring, so several steps can be tried before one is filed.
SecretBytes ParticipantKeyHandler::NextMaterial(std::span<const uint8_t> material) const {
  SecretBytes next;
  if (DeriveBytes(settings_.key_derivation, material, settings_.salt, kRatchetBits, next) != 0) {
    return {};
  }
  return next;
}

ParticipantKeyHandler::KeySetPtr ParticipantKeyHandler::MakeKeySet(std::span<const uint8_t> material,
                                                                   unsigned bit_count) const {
  SecretBytes key;
  if (DeriveBytes(settings_.key_derivation, material, settings_.salt, bit_count, key) != 0) {
    return nullptr;
  }
  auto key_set = std::make_shared<KeySet>();
  key_set->material.assign(material.begin(), material.end());
  key_set->encryption_key = std::move(key);
  return key_set;
}

// Returns true once the failures exceed the tolerance: with a tolerance of 2, the third failure
// makes 3 > 2 and clears the valid flag. A tolerance of 0 trips on the first failure, and a
// negative one turns the counting off.
bool ParticipantKeyHandler::NoteDecryptionFailure() {
  std::lock_guard lock(mutex_);
  if (settings_.failure_tolerance < 0) return false;
  ++failure_count_;
  if (failure_count_ > settings_.failure_tolerance) {
    has_valid_key_ = false;
    return true;
  }
  return false;
}

bool ParticipantKeyHandler::HasValidKey() const {
  std::lock_guard lock(mutex_);
  return has_valid_key_;
}

int ParticipantKeyHandler::current_key_index() const {
  std::lock_guard lock(mutex_);
  return current_key_index_;
}

int ParticipantKeyHandler::failure_count() const {
  std::lock_guard lock(mutex_);
  return failure_count_;
}

std::shared_ptr<ParticipantKeyHandler> ParticipantKeyHandler::CopyHandler() const {
  // Plain new, because std::make_shared cannot reach the private constructor. The ring size may be
  // read before locking since no method resizes the ring.
  std::shared_ptr<ParticipantKeyHandler> copy(new ParticipantKeyHandler(settings_, key_ring_.size()));
  std::lock_guard lock(mutex_);
  // Copies pointers, so both handlers share the key sets until one replaces a slot. The failure
  // count is not carried over and starts at zero.
  copy->key_ring_ = key_ring_;
  copy->current_key_index_ = current_key_index_;
  copy->has_valid_key_ = has_valid_key_;
  return copy;
}

void ParticipantKeyHandler::FinishRatchet(int key_index, const KeySetPtr& started_from,
                                          const KeySetPtr& ratcheted) {
  std::lock_guard lock(mutex_);
  if (key_index >= 0) current_key_index_ = key_index % static_cast<int>(key_ring_.size());
  if (ratcheted) {
    KeySetPtr& slot = key_ring_[static_cast<size_t>(current_key_index_)];
    // Pointer identity shows whether the slot still holds the set the series began from. A key
    // filed in the meantime is a different set and wins over the ratcheted one.
    if (slot == started_from) slot = ratcheted;
    failure_count_ = 0;
    has_valid_key_ = true;
  }
  generation_.fetch_add(1, std::memory_order_release);
}

std::shared_ptr<ParticipantKeyHandler> KeyProvider::CryptorHandlerFor(const std::string& participant_id) {
  return SharedKeyMode() ? SharedHandlerFor(participant_id) : HandlerFor(participant_id);
}

DefaultKeyProviderImpl::DefaultKeyProviderImpl(KeyProviderSettings settings)
    : settings_(std::move(settings)) {}

bool DefaultKeyProviderImpl::StoreSharedKey(int key_index, std::span<const uint8_t> key) {
  std::lock_guard lock(mutex_);
  if (!settings_.shared_key_mode) return false;
  auto& shared = handlers_[kSharedParticipantId];
  if (!shared) {
    shared = std::make_shared<ParticipantKeyHandler>(settings_);
    Changed();
  }
  shared->StoreKey(key, key_index);
  // Each participant has a ring of its own, so the key is filed, and derived again, once per
  // handler. Nothing is inserted into the map here, which keeps the `shared` reference valid.
  for (auto& [id, handler] : handlers_) {
    if (handler != shared) handler->StoreKey(key, key_index);
  }
  return true;
}

std::shared_ptr<ParticipantKeyHandler> DefaultKeyProviderImpl::SharedHandlerFor(
    const std::string& participant_id) {
  std::lock_guard lock(mutex_);
  if (!settings_.shared_key_mode) return nullptr;
  auto shared = handlers_.find(kSharedParticipantId);
  if (shared == handlers_.end()) return nullptr;
  auto& handler = handlers_[participant_id];
  if (!handler) {
    handler = shared->second->CopyHandler();
    Changed();
  }
  return handler;
}

SecretBytes DefaultKeyProviderImpl::RatchetShared(int key_index) {
  std::lock_guard lock(mutex_);
  auto shared = handlers_.find(kSharedParticipantId);
  if (shared == handlers_.end()) return {};
  SecretBytes next = shared->second->RatchetAt(key_index);
  // Participants are given the resulting material instead of ratcheting themselves, so their slots
  // match the shared one even where a handler had already moved ahead.
  if (settings_.shared_key_mode && !next.empty()) {
    for (auto& [id, handler] : handlers_) {
      if (handler != shared->second) handler->StoreKey(next, key_index);
    }
  }
  return next;
}

SecretBytes DefaultKeyProviderImpl::ExportShared(int key_index) {
  std::lock_guard lock(mutex_);
  auto shared = handlers_.find(kSharedParticipantId);
  if (shared == handlers_.end()) return {};
  auto key_set = shared->second->KeySetAt(key_index);
  return key_set ? key_set->material : SecretBytes{};
}

bool DefaultKeyProviderImpl::StoreParticipantKey(const std::string& participant_id, int key_index,
                                                 std::span<const uint8_t> key) {
  std::lock_guard lock(mutex_);
  auto& handler = handlers_[participant_id];
  if (!handler) {
    handler = std::make_shared<ParticipantKeyHandler>(settings_);
    Changed();
  }
  handler->StoreKey(key, key_index);
  return true;
}

std::shared_ptr<ParticipantKeyHandler> DefaultKeyProviderImpl::HandlerFor(
    const std::string& participant_id) {
  std::lock_guard lock(mutex_);
  auto it = handlers_.find(participant_id);
  return it == handlers_.end() ? nullptr : it->second;
}

SecretBytes DefaultKeyProviderImpl::RatchetParticipant(const std::string& participant_id,
                                                       int key_index) {
  // The provider lock is released when HandlerFor returns, so the slow derivation does not hold up
  // other participants. The shared pointer keeps the handler alive if it is removed meanwhile.
  auto handler = HandlerFor(participant_id);
  return handler ? handler->RatchetAt(key_index) : SecretBytes{};
}

SecretBytes DefaultKeyProviderImpl::ExportParticipant(const std::string& participant_id,
                                                      int key_index) {
  auto handler = HandlerFor(participant_id);
  if (!handler) return {};
  auto key_set = handler->KeySetAt(key_index);
  return key_set ? key_set->material : SecretBytes{};
}

void DefaultKeyProviderImpl::StoreMagicBytes(std::span<const uint8_t> magic) {
  std::lock_guard lock(mutex_);
  settings_.uncrypted_magic_bytes.assign(magic.begin(), magic.end());
  Changed();
}

KeyProviderSettings DefaultKeyProviderImpl::Options() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

std::vector<uint8_t> DefaultKeyProviderImpl::MagicBytes() const {
  std::lock_guard lock(mutex_);
  return settings_.uncrypted_magic_bytes;
}

bool DefaultKeyProviderImpl::RemoveParticipant(const std::string& participant_id) {
  // Declared outside the locked block so that, if this was the last owner, the handler is
  // destroyed after the provider lock is released.
  std::shared_ptr<ParticipantKeyHandler> removed;
  {
    std::lock_guard lock(mutex_);
    auto it = handlers_.find(participant_id);
    if (it == handlers_.end()) return false;
    removed = std::move(it->second);
    handlers_.erase(it);
    Changed();
  }
  return true;  // `removed` goes here; its key sets are wiped by their allocator when freed.
}

}  // namespace webrtc
