/*
 * Keeps the shared state of a room participant in step with the server and with its own track
 * publications. The participant classes are light handles: copies of one act on the same
 * ParticipantInner. A server record enters through update_info, which converts the protocol's
 * numbers, stores them and calls the handlers of what changed. Adding a publication ties its mute
 * events to the participant's handlers and, for a local track, to a request to the server;
 * removing it cuts that tie. Both then recompute the encryption flag.
 */
#include "room/participant/participant.h"

#include <fmt/format.h>

#include "zorv_rt/log.h"

namespace livekit::room::participant {
namespace lp = livekit_protocol;
namespace {
constexpr std::string_view kTarget = "livekit::room::participant";

// Two absent permissions are equal; an absent one differs from any present one. A field left out
// here would change without a permission_changed call.
bool same_permission(const std::optional<lp::ParticipantPermission>& a, const std::optional<lp::ParticipantPermission>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->can_subscribe == b->can_subscribe && a->can_publish == b->can_publish &&
         a->can_publish_data == b->can_publish_data && a->hidden == b->hidden && a->recorder == b->recorder &&
         a->can_update_metadata == b->can_update_metadata && a->agent == b->agent &&
         a->can_subscribe_metrics == b->can_subscribe_metrics &&
         a->can_manage_agent_session == b->can_manage_agent_session &&
         a->can_publish_sources == b->can_publish_sources;
}

std::optional<zorv_rt::Handle> current_runtime() {
  if (zorv_rt::Handle::in_runtime()) return zorv_rt::Handle::current();
  return std::nullopt;
}

}  // namespace

ParticipantState participant_state_from_proto(int32_t v) {
  return v >= 0 && v <= 3 ? static_cast<ParticipantState>(v) : ParticipantState::Joining;
}

// Only 1 to 4 keep their number: protocol 7 becomes Connector, which is 5 here, and 8 becomes
// Bridge, 6; the protocol's 5 and 6 read as Standard.
ParticipantKind participant_kind_from_proto(int32_t v) {
  switch (v) {
    case 1: case 2: case 3: case 4: return static_cast<ParticipantKind>(v);
    case 7: return ParticipantKind::Connector;
    case 8: return ParticipantKind::Bridge;
    default: return ParticipantKind::Standard;
  }
}

// A cast would be wrong: protocol 2 is Excellent, which is 0 in the enum.
ConnectionQuality connection_quality_from_proto(int32_t v) {
  switch (v) {
    case 1: return ConnectionQuality::Good;
    case 2: return ConnectionQuality::Excellent;
    case 3: return ConnectionQuality::Lost;
    default: return ConnectionQuality::Poor;
  }
}

DisconnectReason disconnect_reason_from_proto(int32_t v) {
  return v >= 0 && v <= 16 ? static_cast<DisconnectReason>(v) : DisconnectReason::UnknownReason;
}

// Numbers outside 0 to 5 are dropped, not mapped to a default: 1, 9, 5 gives 1, 5.
std::vector<uint8_t> kind_details_from_proto(const std::vector<lp::ParticipantInfo::KindDetail>& v) {
  std::vector<uint8_t> out;
  for (auto d : v)
    if (const auto n = static_cast<int32_t>(d); n >= 0 && n <= 5) out.push_back(static_cast<uint8_t>(n));
  return out;
}

std::vector<uint8_t> capabilities_from_proto(const std::vector<lp::ClientCapability>& v) {
  std::vector<uint8_t> out;
  for (auto c : v)
    if (const auto n = static_cast<int32_t>(c); n >= 0 && n <= 2) out.push_back(static_cast<uint8_t>(n));
  return out;
}

// Needs no lock, as nobody else holds the new object yet. Record fields missing from Create, such
// as speaking, keep their defaults.
std::shared_ptr<ParticipantInner> ParticipantInner::create(Create c) {
  auto inner = std::make_shared<ParticipantInner>();
  inner->engine = std::move(c.engine);
  auto& r = inner->info;
  r.sid = std::move(c.sid);
  r.identity = std::move(c.identity);
  r.name = std::move(c.name);
  r.state = c.state;
  r.metadata = std::move(c.metadata);
  r.attributes = std::move(c.attributes);
  r.kind = c.kind;
  r.kind_details = std::move(c.kind_details);
  r.joined_at_ms = c.joined_at_ms;
  r.permission = std::move(c.permission);
  r.client_protocol = c.client_protocol;
  r.capabilities = std::move(c.capabilities);
  // Stays empty when none is given and none runs here; add_publication's callback then sends no
  // mute requests.
  inner->runtime = c.runtime ? c.runtime : current_runtime();
  return inner;
}

// From {a:1, b:2} to {b:3, c:4} this gives {a:"", b:3, c:4}. A key newly set to "" looks the same
// as a removed one.
std::map<std::string, std::string> attribute_changes(const std::map<std::string, std::string>& old_map,
                                                     const std::map<std::string, std::string>& new_map) {
  std::map<std::string, std::string> changes;
  for (const auto& [k, v] : new_map) {
    auto it = old_map.find(k);
    if (it == old_map.end() || it->second != v) changes[k] = v;
  }
  for (const auto& [k, v] : old_map)
    if (!new_map.contains(k)) changes[k] = "";
  return changes;
}

std::vector<std::string> format_subscribed_qualities(const std::vector<lp::SubscribedQuality>& qualities) {
  std::vector<std::string> out;
  for (const auto& q : qualities)
    out.push_back(fmt::format("{}={}", publication::enum_name(q.quality), q.enabled ? "true" : "false"));
  return out;
}

std::vector<std::string> format_subscribed_codecs(const std::vector<lp::SubscribedCodec>& codecs) {
  std::vector<std::string> out;
  for (const auto& c : codecs) {
    std::string joined;
    for (const auto& q : format_subscribed_qualities(c.qualities)) {
      if (!joined.empty()) joined += ", ";
      joined += q;
    }
    out.push_back(fmt::format("{}:[{}]", c.codec, joined));
  }
  return out;
}

// Participant

const std::shared_ptr<ParticipantInner>& Participant::inner() const {
  // Without the reference return type the lambda would return a copy of the shared_ptr, and
  // inner() a reference to a dead temporary.
  return std::visit([](const auto& p) -> const std::shared_ptr<ParticipantInner>& { return p.inner(); }, value_);
}

ParticipantSid Participant::sid() const {
  std::shared_lock lock(inner()->info_mutex);
  return inner()->info.sid;
}

ParticipantIdentity Participant::identity() const {
  std::shared_lock lock(inner()->info_mutex);
  return inner()->info.identity;
}

ParticipantState Participant::state() const {
  std::shared_lock lock(inner()->info_mutex);
  return inner()->info.state;
}

ParticipantRecord Participant::record() const {
  std::shared_lock lock(inner()->info_mutex);
  return inner()->info;
}

bool Participant::is_encrypted() const {
  std::shared_lock lock(inner()->encrypted_mutex);
  return inner()->encrypted;
}

// Const, since the change goes to the shared record and so shows in all copies of the handle.
// update_info leaves this field alone.
void Participant::set_speaking(bool speaking) const {
  std::unique_lock lock(inner()->info_mutex);
  inner()->info.speaking = speaking;
}

void Participant::set_audio_level(float level) const {
  std::unique_lock lock(inner()->info_mutex);
  inner()->info.audio_level = level;
}

void Participant::set_connection_quality(ConnectionQuality quality) const {
  std::unique_lock lock(inner()->info_mutex);
  inner()->info.connection_quality = quality;
}

// `participant` is only passed on to the handlers while the changes go to `inner`, so both must
// stand for the same participant.
std::expected<void, std::string> Participant::update_info(const std::shared_ptr<ParticipantInner>& inner,
                                                          const Participant& participant, lp::ParticipantInfo info) {
  // A record with a broken sid is refused whole, before anything changes.
  if (!ParticipantSid::valid(info.sid)) return std::unexpected("invalid participant sid: " + info.sid);
  auto& h = *inner->handlers;
  // Held until the return, the handler calls included; the getters lock the same mutex, which is
  // not recursive.
  std::unique_lock lock(inner->info_mutex);
  auto& r = inner->info;
  r.state = participant_state_from_proto(static_cast<int32_t>(info.state));
  r.disconnect_reason = disconnect_reason_from_proto(static_cast<int32_t>(info.disconnect_reason));
  r.kind = participant_kind_from_proto(static_cast<int32_t>(info.kind));
  r.kind_details = kind_details_from_proto(info.kind_details);
  r.sid = ParticipantSid{info.sid};
  r.identity = ParticipantIdentity{info.identity};
  r.joined_at_ms = info.joined_at_ms;
  if (r.name != info.name) {
    auto old = std::exchange(r.name, info.name);
    h.name_changed.call(participant, std::move(old), info.name);
  }
  if (r.metadata != info.metadata) {
    auto old = std::exchange(r.metadata, info.metadata);
    h.metadata_changed.call(participant, std::move(old), info.metadata);
  }
  // Compared before the assignment, which would leave no difference to find.
  auto changes = attribute_changes(r.attributes, info.attributes);
  r.attributes = info.attributes;
  if (!changes.empty()) h.attributes_changed.call(participant, std::move(changes));
  const bool permission_changed = !same_permission(r.permission, info.permission);
  r.permission = info.permission;
  if (permission_changed) h.permission_changed.call(participant, info.permission);
  r.client_protocol = info.client_protocol;
  r.capabilities = capabilities_from_proto(info.capabilities);
  return {};
}

// Returns whether the flag flipped; only then is the handler called. Encrypted means at least one
// publication, each of them encrypted, and data encryption other than 0: two encrypted tracks give
// true with 1 or 2, false with 0.
bool Participant::update_encryption_status(const std::shared_ptr<ParticipantInner>& inner, const Participant& participant) {
  bool status;
  {
    // Lock order: publications, data encryption, flag. Code that takes several of them has to keep
    // it, or two threads can deadlock.
    std::shared_lock pubs(inner->publications_mutex);
    std::shared_lock data(inner->data_encryption_mutex);
    bool all = !inner->publications.empty();
    for (const auto& [sid, p] : inner->publications) {
      if (!p.is_encrypted()) {
        all = false;
        break;
      }
    }
    status = inner->data_encryption == 2 ? all : all && inner->data_encryption == 1;
    std::unique_lock enc(inner->encrypted_mutex);
    if (inner->encrypted == status) return false;
    inner->encrypted = status;
  }
  // The block above has released its locks, so the handler may call is_encrypted() or list the
  // publications.
  inner->handlers->encryption_status_changed.call(participant, status);
  return true;
}

void Participant::add_publication(const std::shared_ptr<ParticipantInner>& inner, const Participant& participant,
                                  const TrackPublication& publication) {
  {
    std::unique_lock lock(inner->publications_mutex);
    inner->publications.insert_or_assign(publication.sid(), publication);
    // Captured one by one, as a captured `inner` would be kept alive by its own publications.
    auto handlers = inner->handlers;
    auto engine = inner->engine;
    auto runtime = inner->runtime;
    auto forward = [weak = WeakParticipant(participant), handlers, engine, runtime](bool muted, const TrackPublication& p) {
      auto participant = weak.lock();
      if (!participant) return;
      auto& slot = muted ? handlers->track_muted : handlers->track_unmuted;
      std::lock_guard slot_lock(slot.mutex());
      // An empty slot ends the callback here, before the request to the server.
      if (!slot.handler_locked()) return;
      // Only local tracks are reported to the server. The request is detached because this
      // callback is no coroutine and can't await it; the handler doesn't wait for its result.
      if (p.is_local() && engine && runtime) {
        runtime->spawn(muted ? send_mute(p, engine) : send_unmute(p, engine), "send_mute").detach();
      }
      slot.handler_locked()(*participant, p);
    };
    auto& ph = *publication.inner()->handlers;
    ph.muted.set([forward](TrackPublication p) { forward(true, p); });
    ph.unmuted.set([forward](TrackPublication p) { forward(false, p); });
  }
  // Called outside the block, because it locks publications_mutex itself. One unencrypted track is
  // enough to turn the flag off.
  update_encryption_status(inner, participant);
}

// An unknown sid is logged and gives nothing. Removing the last publication turns the flag off, as
// an empty set doesn't count as encrypted.
std::optional<TrackPublication> Participant::remove_publication(const std::shared_ptr<ParticipantInner>& inner,
                                                                const Participant& participant, const TrackSid& sid) {
  std::optional<TrackPublication> removed;
  {
    std::unique_lock lock(inner->publications_mutex);
    auto it = inner->publications.find(sid);
    if (it != inner->publications.end()) {
      removed = it->second;
      inner->publications.erase(it);
      auto& ph = *removed->inner()->handlers;
      // Others may still hold the publication; with empty handlers its later mutes no longer reach
      // this participant.
      ph.muted.set([](TrackPublication) {});
      ph.unmuted.set([](TrackPublication) {});
    } else {
      zorv_rt::logger(kTarget)->warn("could not find publication to remove: {}", sid.debug());
    }
  }
  update_encryption_status(inner, participant);
  return removed;
}

namespace {
// Arguments are taken by value, so the coroutine owns them: the detached task may outlive the
// callback that started it. Without a session the request is dropped after a log line.
boost::asio::awaitable<void> send_mute_state(TrackPublication publication, std::shared_ptr<rtc_engine::RtcEngine> engine,
                                             bool muted) {
  lp::MuteTrackRequest request;
  request.sid = publication.sid().value;
  request.muted = muted;
  auto session = co_await engine->session();
  if (!session) {
    if (muted) {
      zorv_rt::logger(kTarget)->error("could not mute track: {}", session.error().debug());
    } else {
      zorv_rt::logger(kTarget)->error("could not unmute track: {}", session.error().debug());
    }
    co_return;
  }
  lp::SignalRequest signal;
  signal.message = lp::SignalRequest::Mute{std::move(request)};
  co_await (*session)->send_request(std::move(signal));
}
}  // namespace

boost::asio::awaitable<void> Participant::send_mute(TrackPublication publication,
                                                    std::shared_ptr<rtc_engine::RtcEngine> engine) {
  return send_mute_state(std::move(publication), std::move(engine), true);
}

boost::asio::awaitable<void> Participant::send_unmute(TrackPublication publication,
                                                      std::shared_ptr<rtc_engine::RtcEngine> engine) {
  return send_mute_state(std::move(publication), std::move(engine), false);
}

// Sets just one of local_ and remote_; lock() relies on that to tell the kind.
WeakParticipant::WeakParticipant(const Participant& p) : inner_(p.inner()) {
  if (const auto* local = std::get_if<LocalParticipant>(&p.value())) {
    local_ = local->local();
  } else {
    remote_ = std::get<RemoteParticipant>(p.value()).remote();
  }
}

// The pointer left unset never locks. The inner part and the local or remote part must both still
// be alive, or the result is empty.
std::optional<Participant> WeakParticipant::lock() const {
  auto inner = inner_.lock();
  if (!inner) return std::nullopt;
  if (auto local = local_.lock()) return Participant(LocalParticipant(std::move(inner), std::move(local)));
  if (auto remote = remote_.lock()) return Participant(RemoteParticipant(std::move(inner), std::move(remote)));
  return std::nullopt;
}

// LocalParticipant

ParticipantSid LocalParticipant::sid() const { return Participant(*this).sid(); }
ParticipantIdentity LocalParticipant::identity() const { return Participant(*this).identity(); }

// A copy made under the lock, so the caller can walk it without holding the mutex.
std::unordered_map<TrackSid, LocalTrackPublication> LocalParticipant::track_publications() const {
  std::unordered_map<TrackSid, LocalTrackPublication> out;
  std::shared_lock lock(inner_->publications_mutex);
  for (const auto& [sid, p] : inner_->publications)
    if (auto* local = p.as_local()) out.emplace(sid, *local);
  return out;
}

std::optional<LocalTrackPublication> LocalParticipant::get_track_publication(const TrackSid& sid) const {
  std::shared_lock lock(inner_->publications_mutex);
  auto it = inner_->publications.find(sid);
  if (it == inner_->publications.end() || !it->second.as_local()) return std::nullopt;
  return *it->second.as_local();
}

boost::asio::awaitable<void> LocalParticipant::send_subscription_permission() const {
  lp::SubscriptionPermission permission;
  {
    // Each lock ends with its block, before the co_await: a std::mutex must be unlocked by its
    // locking thread, and a coroutine may resume on another.
    std::lock_guard lock(local_->all_allowed_mutex);
    permission.all_participants = local_->all_participants_allowed;
  }
  {
    std::lock_guard lock(local_->permissions_mutex);
    for (const auto& e : local_->track_permissions) {
      lp::TrackPermission p;
      p.participant_identity = e.participant_identity.value;
      for (const auto& s : e.allowed_track_sids) p.track_sids.push_back(s.value);
      p.all_tracks = e.all_tracks;
      permission.track_permissions.push_back(std::move(p));
    }
  }
  if (!inner_->engine) co_return;
  lp::SignalRequest signal;
  signal.message = lp::SignalRequest::SubscriptionPermission{std::move(permission)};
  co_await inner_->engine->send_request(std::move(signal));
}

}  // namespace livekit::room::participant
