// The public face of the media server: construction, what the room layer knows, and the
// plain message sends. The inside is in server_impl.h.
#include "livekit_test/media_server.h"

#include "server_impl.h"

namespace livekit_test {

MediaServer::MediaServer() : MediaServer(Options{}) {}

// install() runs only after the Impl is fully built and owned by `impl_`.
MediaServer::MediaServer(Options options) : impl_(std::make_shared<Impl>(options)) { impl_->install(); }

// The Impl is shared, so dropping this reference alone need not end it; the explicit shutdown does
// not depend on who else holds one.
MediaServer::~MediaServer() { impl_->shutdown(); }

std::string MediaServer::url() const { return impl_->server.url(); }
const std::string& MediaServer::ca_pem() const { return impl_->server.ca_pem(); }
LiveKitTestServer& MediaServer::signaling() { return impl_->server; }

std::string MediaServer::token(const std::string& room, const std::string& identity, const std::string& name) {
  return sign_access_token({.room = room, .identity = identity, .name = name}, test_credentials());
}

// Rooms are keyed by sid, so the identity is resolved first; an unknown one gives nullopt.
std::optional<lp::ParticipantInfo> MediaServer::participant(const std::string& room, const std::string& identity) const {
  auto sid = impl_->rooms.sid_of(room, identity);
  return sid ? impl_->rooms.info(*sid) : std::nullopt;
}

// 0 is also the answer for an unknown participant, so it does not prove that the participant is
// there.
uint32_t MediaServer::last_reliable_sequence(const std::string& room, const std::string& identity) const {
  auto sid = impl_->rooms.sid_of(room, identity);
  return sid ? impl_->rooms.last_reliable(*sid) : 0;
}

uint64_t MediaServer::relayed_packets() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->relayed;
}

uint64_t MediaServer::duplicate_packets() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->duplicates;
}

// False both for an unknown participant and for one whose connections are not up.
bool MediaServer::media_connected(const std::string& room, const std::string& identity) const {
  auto c = impl_->find(room, identity);
  return c && c->media->connected();
}

std::optional<lp::SyncState> MediaServer::last_sync_state(const std::string& room, const std::string& identity) const {
  // The sid is looked up before the lock is taken, so the room layer is not called with `mutex`
  // held. The state is copied out under the lock, and nullopt covers both an unknown participant
  // and one without a stored state.
  auto sid = impl_->rooms.sid_of(room, identity);
  if (!sid) return std::nullopt;
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->sync_states.find(*sid);
  return it == impl_->sync_states.end() ? std::nullopt : std::optional(it->second);
}

// True means that the message was handed to the participant's session, not that it arrived. False
// means that there is no such participant or that it has no session.
bool MediaServer::send_to(const std::string& room, const std::string& identity, lp::SignalResponse message) {
  auto c = impl_->find(room, identity);
  if (!c || !c->session) return false;
  c->session->send(std::move(message));
  return true;
}

void MediaServer::detect_speakers(bool on) { impl_->detect_speakers(on); }

void MediaServer::count_frames(bool on) {
  std::lock_guard lock(impl_->mutex);
  impl_->counting_frames = on;
}

// A room without a tally gives a default FrameCounts. The lock covers the map lookup, while the
// four counters are loaded one after another, so frames counted meanwhile may show in some and not
// in others. The values are positional: audio sealed, audio clear, video sealed, video clear.
MediaServer::FrameCounts MediaServer::frames_seen(const std::string& room) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->frame_tallies.find(room);
  if (it == impl_->frame_tallies.end()) return {};
  const auto& t = it->second;
  return {t.audio->sealed.load(), t.audio->clear.load(), t.video->sealed.load(), t.video->clear.load()};
}

void MediaServer::broadcast(const std::string& room, const lp::SignalResponse& message) {
  impl_->send_to_room(room, message);
}

}  // namespace livekit_test
