#pragma once
// Per-participant key rings. A provider files, for every participant identity, a handler holding
// a ring of key sets; a key set pairs the filed material with the AES key derived from it.
//
// Lock order: provider lock, then handler lock; a handler never takes the provider lock.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "protection/crypto.h"
#include "protection/secret_bytes.h"

namespace webrtc {

struct KeyProviderSettings {
  bool shared_key_mode = false;
  std::vector<uint8_t> ratchet_salt;
  std::vector<uint8_t> uncrypted_magic_bytes;
  int32_t ratchet_window = 0;
  int32_t failure_tolerance = -1;
  int32_t key_ring_size = 16;
  bool discard_when_not_ready = false;
  int32_t key_derivation = 0;
};

// The number of slots a handler gets for a requested ring size.
int ClampedKeyRingSize(int32_t requested);

inline constexpr int kKeySizeBits = 128;
inline constexpr int kRatchetBits = 256;

class ParticipantKeyHandler {
 public:
  // Immutable once made; shared between handlers and cryptors. Wiped when the last owner goes,
  // the cipher contexts made for its key with it: a key replaced in the ring or ratcheted leaves
  // no schedule behind once the frames using it are done.
  struct KeySet {
    SecretBytes material;
    SecretBytes encryption_key;
    // Only ever used with encryption_key.
    mutable AesGcmKeyContexts contexts;
  };
  using KeySetPtr = std::shared_ptr<const KeySet>;

  explicit ParticipantKeyHandler(const KeyProviderSettings& settings);
  virtual ~ParticipantKeyHandler() = default;
  ParticipantKeyHandler(const ParticipantKeyHandler&) = delete;
  ParticipantKeyHandler& operator=(const ParticipantKeyHandler&) = delete;

  virtual SecretBytes RatchetAt(int key_index);
  virtual KeySetPtr KeySetAt(int key_index) const;
  virtual void StoreKey(std::span<const uint8_t> key, int key_index);

  void StoreMaterial(std::span<const uint8_t> material, int key_index);
  SecretBytes NextMaterial(std::span<const uint8_t> material) const;
  KeySetPtr MakeKeySet(std::span<const uint8_t> material, unsigned bit_count) const;
  bool NoteDecryptionFailure();
  bool HasValidKey() const;
  std::shared_ptr<ParticipantKeyHandler> CopyHandler() const;

  // The end of a cryptor's ratchet series at a received key index. The index becomes the current
  // one; `ratcheted`, when given, replaces the slot unless another key was filed there since the
  // series began from `started_from`, and marks the key valid again.
  void FinishRatchet(int key_index, const KeySetPtr& started_from, const KeySetPtr& ratcheted);

  int ring_size() const { return static_cast<int>(key_ring_.size()); }
  int current_key_index() const;
  int failure_count() const;
  // Counts the changes of the ring and the current index: a cryptor that finds it unchanged
  // may keep what KeySetAt gave it. Raised after each change, under the handler lock.
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

 private:
  struct DerivationSettings {
    std::vector<uint8_t> salt;
    int32_t key_derivation;
    int32_t failure_tolerance;
  };
  explicit ParticipantKeyHandler(const DerivationSettings& settings, size_t ring_size);

  const DerivationSettings settings_;
  mutable std::mutex mutex_;
  bool has_valid_key_ = false;
  int failure_count_ = 0;
  int current_key_index_ = 0;
  std::vector<KeySetPtr> key_ring_;
  std::atomic<uint64_t> generation_{0};
};

class KeyProvider {
 public:
  virtual ~KeyProvider() = default;
  virtual bool StoreSharedKey(int key_index, std::span<const uint8_t> key) = 0;
  virtual std::shared_ptr<ParticipantKeyHandler> SharedHandlerFor(const std::string& participant_id) = 0;
  virtual SecretBytes RatchetShared(int key_index) = 0;
  virtual SecretBytes ExportShared(int key_index) = 0;
  virtual bool StoreParticipantKey(const std::string& participant_id, int key_index,
                                   std::span<const uint8_t> key) = 0;
  virtual std::shared_ptr<ParticipantKeyHandler> HandlerFor(const std::string& participant_id) = 0;
  virtual SecretBytes RatchetParticipant(const std::string& participant_id, int key_index) = 0;
  virtual SecretBytes ExportParticipant(const std::string& participant_id, int key_index) = 0;
  virtual void StoreMagicBytes(std::span<const uint8_t> magic) = 0;
  virtual KeyProviderSettings Options() const = 0;
  // Forgets a participant's handler; its keys are wiped once no cryptor uses them any more.
  virtual bool RemoveParticipant(const std::string& participant_id) = 0;

  // The handler the cryptors use for a participant under the provider's mode.
  std::shared_ptr<ParticipantKeyHandler> CryptorHandlerFor(const std::string& participant_id);
  // A copy of the unencrypted-frame marker, read under the provider lock.
  virtual std::vector<uint8_t> MagicBytes() const = 0;
  virtual bool SharedKeyMode() const = 0;

  // Counts the changes of which handler serves which participant and of the unencrypted-frame
  // marker: a cryptor that finds it unchanged may keep the handler and marker it looked up.
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

 protected:
  // Call after each such change, under the provider lock.
  void Changed() { generation_.fetch_add(1, std::memory_order_release); }

 private:
  std::atomic<uint64_t> generation_{0};
};

class DefaultKeyProviderImpl : public KeyProvider {
 public:
  explicit DefaultKeyProviderImpl(KeyProviderSettings settings);

  bool StoreSharedKey(int key_index, std::span<const uint8_t> key) override;
  std::shared_ptr<ParticipantKeyHandler> SharedHandlerFor(const std::string& participant_id) override;
  SecretBytes RatchetShared(int key_index) override;
  SecretBytes ExportShared(int key_index) override;
  bool StoreParticipantKey(const std::string& participant_id, int key_index,
                           std::span<const uint8_t> key) override;
  std::shared_ptr<ParticipantKeyHandler> HandlerFor(const std::string& participant_id) override;
  SecretBytes RatchetParticipant(const std::string& participant_id, int key_index) override;
  SecretBytes ExportParticipant(const std::string& participant_id, int key_index) override;
  void StoreMagicBytes(std::span<const uint8_t> magic) override;
  KeyProviderSettings Options() const override;
  bool RemoveParticipant(const std::string& participant_id) override;
  std::vector<uint8_t> MagicBytes() const override;
  bool SharedKeyMode() const override { return settings_.shared_key_mode; }

 private:
  mutable std::mutex mutex_;
  KeyProviderSettings settings_;
  std::unordered_map<std::string, std::shared_ptr<ParticipantKeyHandler>> handlers_;
};

inline constexpr const char* kSharedParticipantId = "shared";

}  // namespace webrtc
