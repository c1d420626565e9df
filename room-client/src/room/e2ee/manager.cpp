/*
 * Creates, keeps and drops the frame cryptors of a room's tracks. The publish and subscribe
 * callbacks find the RTP sender or receiver and, for video, a packet trailer handler, then call
 * setup_frame_cryptor if options exist and the publication is encrypted; the opposite callbacks
 * erase the entry. One mutex guards State, another the room's state handler, and each entry has
 * its own for its observer callback. Objects being replaced or removed move into a local declared
 * before the lock guard, so they are destroyed after the mutex is released.
 */
#include "room/e2ee/manager.h"

#include "livekit_ffi/peer_connection_factory.h"
#include "livekit_ffi/rtc_runtime.h"
#include "livekit_ffi/rtp_objects.h"
#include "protection/engine_observers.h"
#include "zorv_rt/log.h"

namespace livekit::room::e2ee {
namespace {
constexpr std::string_view kTarget = "livekit::room::e2ee::manager";

// Hands the cryptor's state changes to the entry's callback.
class Observer : public webrtc_bridge::frame_cryptor::RtcFrameCryptorObserver {
 public:
  // Both pointers are shared with the FrameCryptorEntry, so setup_frame_cryptor can fill in the
  // handler after this observer has been registered.
  Observer(std::shared_ptr<std::mutex> mutex, std::shared_ptr<StateHandler> handler)
      : mutex_(std::move(mutex)), handler_(std::move(handler)) {}
  void on_state_change(std::string participant_id, int32_t state) override {
    // The value is cast to the enum below, so only 0 to 6 may pass; -1 or 7 ends the process.
    if (state < 0 || state > 6) {
      zorv_rt::logger(kTarget)->critical("frame cryptor state out of range: {}", state);
      std::abort();
    }
    std::lock_guard lock(*mutex_);
    // The handler is empty until setup_frame_cryptor assigns it, and a state change arriving
    // before that is dropped. It runs with the entry's mutex held.
    if (*handler_) (*handler_)(participant_id, static_cast<FrameCryptionState>(state));
  }

 private:
  std::shared_ptr<std::mutex> mutex_;
  std::shared_ptr<StateHandler> handler_;
};

// One feature with a value of 0, 1 or 2 is enough. Other values are skipped and an empty list
// gives false.
bool advertises_trailer(const livekit_protocol::TrackInfo& info) {
  for (auto f : info.packet_trailer_features)
    if (const auto v = static_cast<int32_t>(f); v >= 0 && v <= 2) return true;
  return false;
}

}  // namespace

bool KeyProvider::set_key(const ParticipantIdentity& identity, int32_t key_index, std::vector<uint8_t> key) const {
  latest_->store(key_index, std::memory_order_relaxed);
  // Without a provider the result is false and the null pointer is not touched.
  return provider_ && provider_->set_key(identity.value, key_index, std::move(key));
}

E2eeManager::E2eeManager(std::optional<E2eeOptions> options, bool data_encryption,
                         std::shared_ptr<livekit_ffi::PeerConnectionFactory> factory)
    : state_(std::make_shared<State>()), state_changed_(std::make_shared<StateChanged>()) {
  // Has to come before options is moved into the state below, since it reads the key provider from
  // it.
  if (options) state_->data_packet_cryptor = livekit_ffi::new_data_packet_cryptor(0, options->key_provider.native());
  state_->enabled = options.has_value();
  // Data encryption needs options as well: a true flag without options still ends up false.
  state_->data_encryption_enabled = data_encryption && options.has_value();
  state_->options = std::move(options);
  state_->factory = std::move(factory);
}

void E2eeManager::on_state_changed(StateHandler handler) const {
  // Receives the replaced handler. Locals die in reverse order, so whatever the old handler
  // captured is destroyed after the lock is gone.
  StateHandler old;
  std::lock_guard lock(state_changed_->mutex);
  old = std::exchange(state_changed_->handler, std::move(handler));
}

std::optional<KeyProvider> E2eeManager::key_provider() const {
  std::lock_guard lock(state_->mutex);
  if (!state_->options) return std::nullopt;
  return state_->options->key_provider;
}

EncryptionType E2eeManager::encryption_type() const {
  std::lock_guard lock(state_->mutex);
  return state_->options ? state_->options->encryption_type : EncryptionType::None;
}

bool E2eeManager::has_options() const {
  std::lock_guard lock(state_->mutex);
  return state_->options.has_value();
}

bool E2eeManager::enabled() const {
  bool enabled;
  {
    // The inner scope must end before has_options runs, because that locks the same non-recursive
    // mutex.
    std::lock_guard lock(state_->mutex);
    enabled = state_->enabled;
  }
  return enabled && has_options();
}

bool E2eeManager::is_data_encryption_enabled() const {
  std::lock_guard lock(state_->mutex);
  return state_->data_encryption_enabled;
}

std::shared_ptr<livekit_ffi::DataPacketCryptor> E2eeManager::data_packet_cryptor() const {
  std::lock_guard lock(state_->mutex);
  return state_->data_packet_cryptor;
}

// Builds the cryptor for one track end and files it under (identity, sid), replacing an earlier
// entry for that key. A non-null sender decides the direction; otherwise the receiver is used, so
// callers pass one and leave the other null.
void E2eeManager::setup_frame_cryptor(const std::string& identity, const TrackSid& sid,
                                      rtc::scoped_refptr<webrtc::RtpSenderInterface> sender,
                                      rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver,
                                      std::shared_ptr<livekit_ffi::PacketTrailerHandler> trailer) const {
  FrameCryptorEntry entry;
  entry.observer_mutex = std::make_shared<std::mutex>();
  entry.observer = std::make_shared<StateHandler>();
  {
    std::lock_guard lock(state_->mutex);
    // Callers test has_options first; arriving here without options is a broken precondition and
    // aborts.
    if (!state_->options) {
      zorv_rt::logger(kTarget)->critical("frame cryptor set-up without options");
      std::abort();
    }
    auto runtime = state_->factory->runtime();
    auto provider = state_->options->key_provider.native();
    entry.cryptor = sender ? livekit_ffi::new_frame_cryptor_for_rtp_sender(runtime, identity, 0, provider, sender)
                           : livekit_ffi::new_frame_cryptor_for_rtp_receiver(runtime, identity, 0, provider, receiver);
    // Without a cryptor nothing is stored, and an entry already filed under this key stays as it
    // is.
    if (!entry.cryptor) return;
    entry.cryptor->register_observer(std::make_unique<webrtc_bridge::frame_cryptor::ffi::RtcFrameCryptorObserverWrapper>(
        webrtc_bridge::frame_cryptor::ffi::RtcFrameCryptorObserverWrapper{
            std::make_shared<Observer>(entry.observer_mutex, entry.observer)}));
    // The entry's handler is still empty here, so a state change reported during this call would
    // not run the room's handler under the state mutex.
    entry.cryptor->set_enabled(state_->enabled);
  }
  if (trailer) entry.cryptor->attach_packet_trailer(trailer);
  {
    std::lock_guard lock(*entry.observer_mutex);
    // The lambda holds the shared StateChanged rather than this, so it stays valid if the cryptor
    // outlives the manager. It reads the handler at call time, so a later on_state_changed also
    // reaches cryptors that already exist.
    auto changed = state_changed_;
    *entry.observer = [changed](const std::string& id, FrameCryptionState state) {
      // Held while the handler runs, so the handler must not call on_state_changed itself: that
      // would lock the same mutex again.
      std::lock_guard l(changed->mutex);
      if (changed->handler) changed->handler(id, state);
    };
  }
  FrameCryptorEntry old;
  std::lock_guard lock(state_->mutex);
  // For a new key this creates an empty slot and old stays empty; for a known key old takes the
  // previous cryptor out.
  auto& slot = state_->frame_cryptors[{identity, sid.value}];
  old = std::exchange(slot, std::move(entry));
}

void E2eeManager::on_track_subscribed(const track::RemoteTrack& track,
                                      const publication::RemoteTrackPublication& publication,
                                      const participant::RemoteParticipant& participant) const {
  const auto identity = participant.identity().value;
  auto transceiver = track.transceiver();
  // A subscribed track must already have a transceiver with a receiver; the process aborts
  // otherwise.
  if (!transceiver || !transceiver->receiver()) {
    zorv_rt::logger(kTarget)->critical("subscribed track without a transceiver");
    std::abort();
  }
  auto receiver = transceiver->receiver()->rtc_object();
  std::shared_ptr<livekit_ffi::PacketTrailerHandler> trailer;
  // The trailer handler does not depend on encryption: an unencrypted video track that advertises
  // the feature gets one too.
  if (track.kind() == track::TrackKind::Video) {
    if (advertises_trailer(publication.proto_info())) {
      std::shared_ptr<livekit_ffi::PeerConnectionFactory> factory;
      {
        // Only the factory pointer is copied under the lock; the handler is created after it is
        // released.
        std::lock_guard lock(state_->mutex);
        factory = state_->factory;
      }
      trailer = livekit_ffi::new_packet_trailer_handler_for_rtp_receiver(factory->runtime(), receiver);
      if (trailer) {
        const auto* video = std::get_if<track::RemoteVideoTrack>(&track.value());
        std::optional<track::VideoTimingSender> observer;
        if (video) {
          // Takes a copy of the observer, so the slot's mutex is not held while the trailer
          // handler is being configured.
          std::lock_guard lock(video->timing_slot()->mutex);
          observer = video->timing_slot()->observer;
        }
        if (observer)
          trailer->set_subscribe_timing_observer(track::forward_subscribe_timing(std::move(*observer)));
        else
          trailer->clear_subscribe_timing_observer();
        if (video) {
          std::shared_ptr<livekit_ffi::PacketTrailerHandler> old;
          std::lock_guard lock(video->timing_slot()->mutex);
          // Leaves the handler in the track's timing slot; the one it replaces is destroyed after
          // the slot is unlocked.
          old = std::exchange(video->timing_slot()->trailer_handler, trailer);
        }
      }
      zorv_rt::logger(kTarget)->info("attached packet_trailer handler for subscribed track {} from {}",
                                     publication.sid().value, identity);
    } else {
      zorv_rt::logger(kTarget)->debug(
          "skipping packet_trailer handler for subscribed track {} from {} without advertised packet trailer support",
          publication.sid().value, identity);
    }
  }
  // The null sender makes setup_frame_cryptor take the receiver branch.
  if (has_options() && publication.is_encrypted()) setup_frame_cryptor(identity, publication.sid(), nullptr, receiver, trailer);
}

void E2eeManager::on_track_unsubscribed(const track::RemoteTrack&, const publication::RemoteTrackPublication& publication,
                                        const participant::RemoteParticipant& participant) const {
  remove_frame_cryptor(participant.identity(), publication.sid());
}

void E2eeManager::on_local_track_published(const publication::LocalTrackPublication& publication,
                                           const participant::LocalParticipant& participant) const {
  const auto identity = participant.identity().value;
  auto track = publication.track();
  // A missing track yields a null transceiver and aborts below, which is why track can be
  // dereferenced afterwards.
  auto transceiver = track ? track->transceiver() : nullptr;
  if (!transceiver || !transceiver->sender()) {
    zorv_rt::logger(kTarget)->critical("published track without a transceiver");
    std::abort();
  }
  std::shared_ptr<livekit_ffi::PacketTrailerHandler> trailer;
  if (auto* video = std::get_if<track::LocalVideoTrack>(&track->value())) {
    trailer = video->packet_trailer_handler();
    if (trailer) {
      zorv_rt::logger(kTarget)->info("packet_trailer enabled for published track {} from {}", publication.sid().value, identity);
    } else {
      zorv_rt::logger(kTarget)->info("packet_trailer not enabled for published track {} from {}", publication.sid().value,
                                     identity);
    }
  }
  if (has_options() && publication.is_encrypted())
    setup_frame_cryptor(identity, publication.sid(), transceiver->sender()->rtc_object(), nullptr, trailer);
}

void E2eeManager::on_local_track_unpublished(const publication::LocalTrackPublication& publication,
                                             const participant::LocalParticipant& participant) const {
  remove_frame_cryptor(participant.identity(), publication.sid());
}

// An unknown key is a no-op, so the callbacks can call this for tracks that never had a cryptor.
void E2eeManager::remove_frame_cryptor(const ParticipantIdentity& identity, const TrackSid& sid) const {
  zorv_rt::logger(kTarget)->debug("removing frame cryptor for {}", identity.value);
  FrameCryptorEntry removed;
  std::lock_guard lock(state_->mutex);
  auto it = state_->frame_cryptors.find({identity.value, sid.value});
  if (it == state_->frame_cryptors.end()) return;
  removed = std::move(it->second);
  state_->frame_cryptors.erase(it);
}

void E2eeManager::cleanup() const {
  std::map<std::pair<std::string, std::string>, FrameCryptorEntry> gone;
  std::lock_guard lock(state_->mutex);
  // Others may still hold cryptors obtained from frame_cryptors(), so dropping the entries alone
  // would not switch those off.
  for (auto& [key, entry] : state_->frame_cryptors)
    if (entry.cryptor) entry.cryptor->set_enabled(false);
  gone.swap(state_->frame_cryptors);
}

// A snapshot ordered by identity, then sid. The shared pointers keep a cryptor alive even if its
// entry is removed after the call returns.
std::vector<std::pair<std::pair<std::string, std::string>, std::shared_ptr<livekit_ffi::FrameCryptor>>>
E2eeManager::frame_cryptors() const {
  std::vector<std::pair<std::pair<std::string, std::string>, std::shared_ptr<livekit_ffi::FrameCryptor>>> out;
  std::lock_guard lock(state_->mutex);
  for (const auto& [key, entry] : state_->frame_cryptors) out.emplace_back(key, entry.cryptor);
  return out;
}

std::string E2eeManager::debug() const {
  std::lock_guard lock(state_->mutex);
  return std::string("E2eeManager { enabled: ") + (state_->enabled ? "true" : "false") + " }";
}

}  // namespace livekit::room::e2ee
