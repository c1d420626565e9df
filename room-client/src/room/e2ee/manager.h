#pragma once
// The encryption side of a room: a frame cryptor on the sender of every encrypted track this
// program publishes and on the receiver of every encrypted track it subscribes, kept per
// (participant identity, track sid), and the data packet cryptor. Keys live in the KeyProvider,
// which every cryptor of the room shares.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protection/frame_cryptor.h"
#include "room/participant/participant.h"

namespace livekit::room::e2ee {

using participant::ParticipantIdentity;
using track::TrackSid;
using EncryptionType = rtc_engine::EncryptionType;
using FrameCryptionState = webrtc::FrameCryptionState;

// The room side of the key store; copies share everything.
class KeyProvider {
 public:
  explicit KeyProvider(std::shared_ptr<livekit_ffi::KeyProvider> provider)
      : latest_(std::make_shared<std::atomic<int32_t>>(0)), provider_(std::move(provider)) {}
  // Files the key; data packets go with the index of the most recent key, whoever it is for.
  bool set_key(const ParticipantIdentity& identity, int32_t key_index, std::vector<uint8_t> key) const;
  int32_t latest_key_index() const { return latest_->load(std::memory_order_relaxed); }
  const std::shared_ptr<livekit_ffi::KeyProvider>& native() const { return provider_; }

 private:
  std::shared_ptr<std::atomic<int32_t>> latest_;
  std::shared_ptr<livekit_ffi::KeyProvider> provider_;
};

struct E2eeOptions {
  KeyProvider key_provider;
  EncryptionType encryption_type = EncryptionType::Gcm;
};

using StateHandler = std::function<void(const std::string& identity, FrameCryptionState state)>;

struct FrameCryptorEntry {
  std::shared_ptr<livekit_ffi::FrameCryptor> cryptor;
  std::shared_ptr<std::mutex> observer_mutex;
  std::shared_ptr<StateHandler> observer;
};

class E2eeManager {
 public:
  // `factory` makes cryptors and trailer handlers; the room's factory.
  E2eeManager(std::optional<E2eeOptions> options, bool data_encryption,
              std::shared_ptr<livekit_ffi::PeerConnectionFactory> factory);

  void on_state_changed(StateHandler handler) const;
  std::optional<KeyProvider> key_provider() const;
  EncryptionType encryption_type() const;
  bool has_options() const;
  bool enabled() const;
  bool is_data_encryption_enabled() const;
  std::shared_ptr<livekit_ffi::DataPacketCryptor> data_packet_cryptor() const;

  void on_track_subscribed(const track::RemoteTrack& track, const publication::RemoteTrackPublication& publication,
                           const participant::RemoteParticipant& participant) const;
  void on_track_unsubscribed(const track::RemoteTrack& track, const publication::RemoteTrackPublication& publication,
                             const participant::RemoteParticipant& participant) const;
  void on_local_track_published(const publication::LocalTrackPublication& publication,
                                const participant::LocalParticipant& participant) const;
  void on_local_track_unpublished(const publication::LocalTrackPublication& publication,
                                  const participant::LocalParticipant& participant) const;
  void remove_frame_cryptor(const ParticipantIdentity& identity, const TrackSid& sid) const;
  // Switches every cryptor off and forgets them.
  void cleanup() const;

  // The cryptors by (identity, sid), for the call session's key index.
  std::vector<std::pair<std::pair<std::string, std::string>, std::shared_ptr<livekit_ffi::FrameCryptor>>> frame_cryptors() const;
  std::string debug() const;

 private:
  struct State {
    std::mutex mutex;
    std::shared_ptr<livekit_ffi::DataPacketCryptor> data_packet_cryptor;
    std::optional<E2eeOptions> options;
    std::map<std::pair<std::string, std::string>, FrameCryptorEntry> frame_cryptors;
    bool enabled = false;
    bool data_encryption_enabled = false;
    std::shared_ptr<livekit_ffi::PeerConnectionFactory> factory;
  };
  struct StateChanged {
    std::mutex mutex;
    StateHandler handler;
  };
  void setup_frame_cryptor(const std::string& identity, const TrackSid& sid,
                           rtc::scoped_refptr<webrtc::RtpSenderInterface> sender,
                           rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver,
                           std::shared_ptr<livekit_ffi::PacketTrailerHandler> trailer) const;

  std::shared_ptr<State> state_;
  std::shared_ptr<StateChanged> state_changed_;
};

}  // namespace livekit::room::e2ee
