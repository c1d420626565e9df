// The room's data tracks: the hand-over of the engine's inputs to the data-track managers,
// and the room's publish call.
#include "room/e2ee/data_packet_crypto.h"
#include "room/room.h"
#include "zorv_rt/log.h"

namespace livekit::room {

void Room::start_data_tracks(Tasks& tasks, zorv_rt::watch::Receiver<bool> close) {
  // The dispatch callback lives on in the data-track tasks, so it holds the room weakly; a strong
  // pointer would let those tasks keep the room alive. Events that come after the room is gone are
  // dropped. The room must already be owned by a shared_ptr here.
  std::weak_ptr<Room> weak = weak_from_this();
  auto dispatch = [weak](RoomEvent event) {
    if (auto room = weak.lock()) room->dispatcher_.dispatch(event);
  };
  DataTrackRoomOptions options;
  // An encrypted room seals our frames with our key and opens others' with the sender's.
  if (e2ee_.enabled()) {
    // Encryption is decided once, at this start: without it both callbacks stay unset. The
    // providers sit in shared pointers because std::function copies its callable, and the copies
    // must use the same provider. The sealer is given the local identity as it is now.
    auto sealer = std::make_shared<e2ee::DataTrackEncryptionProvider>(e2ee_, local_.identity().value);
    options.local.encrypt = [sealer](const std::vector<std::uint8_t>& clear)
        -> std::expected<data_track::SealedFrame, std::string> {
      auto sealed = sealer->encrypt(clear);
      if (!sealed) return std::unexpected(sealed.error());
      return data_track::SealedFrame{std::move(sealed->data), std::move(sealed->iv), sealed->key_index};
    };
    auto opener = std::make_shared<e2ee::DataTrackDecryptionProvider>(e2ee_);
    options.remote.decrypt = [opener](const data_track::SealedFrame& sealed, const std::string& sender)
        -> std::expected<std::vector<std::uint8_t>, std::string> {
      return opener->decrypt(e2ee::EncryptedFrame{sealed.data, sealed.iv, sealed.key_index}, sender);
    };
  }
  data_tracks_ = RoomDataTracks::start(engine_, std::move(dispatch), std::move(close), std::move(options),
                                       tasks.handles, live_tasks_);
}

void Room::on_engine_event(E::LocalDataTrackInput& e) {
  if (data_tracks_) data_tracks_->hand_local(e.value);
}

void Room::on_engine_event(E::RemoteDataTrackInput& e) {
  if (data_tracks_) data_tracks_->hand_remote(e.value);
}

// With no data tracks started, the caller gets a Closed error at once instead of waiting.
boost::asio::awaitable<data_track::PublishResult> Room::publish_data_track(data_track::DataTrackOptions options) {
  if (!data_tracks_)
    co_return std::unexpected(data_track::PublishError{data_track::PublishError::Kind::Closed, {}});
  co_return co_await data_tracks_->publish(std::move(options));
}

std::shared_ptr<data_track::RemoteTrackStats> Room::data_track_stats() const {
  return data_tracks_ ? data_tracks_->stats() : nullptr;
}

}  // namespace livekit::room
