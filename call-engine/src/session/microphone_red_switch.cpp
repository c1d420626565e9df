// The microphone's RED switch: the microphone goes with RED exactly while at least one other
// participant is in the room and every one of them said it takes RED. When that changes the
// microphone is published anew over the same source, which its pump goes on feeding.
#include "session/call_session.h"
#include "session/microphone.h"
#include "session/switch_hooks.h"
#include "zorv_rt/log.h"
#include "zorv_rt/time.h"

namespace zorv_call::session {

namespace {

using livekit::room::track::LocalAudioTrack;
using livekit::room::track::TrackSid;

auto& log() {
  static auto l = zorv_rt::logger("zorv_call::session");
  return l;
}

const char* with_or_without(bool red) { return red ? "with" : "without"; }

// What the change needs of the slot, copied so that no lock is held while it waits.
struct Current {
  std::string sid;
  std::shared_ptr<livekit_ffi::AudioTrackSource> source;
  uint64_t bitrate = 0;
  bool muted = false;
};

// The decision, and the republishing where it says so.
boost::asio::awaitable<void> switch_microphone_red(std::shared_ptr<CallSession> session, std::string room) {
  auto red_guard = co_await session->red_lock.lock();
  // A microphone command and the switch each replace the record: one at a time.
  auto microphone_guard = co_await session->microphone_switch_lock.lock();
  auto red = session->microphone.with([&](const auto& slot) -> std::optional<bool> {
    if (!slot || slot->room != room) return std::nullopt;
    return slot->red;
  });
  if (!red) co_return;

  const auto decision = decide_codec(*red, session->codec_entries(room, Codec::red));
  if (std::holds_alternative<Keep>(decision)) co_return;
  if (auto* wait = std::get_if<Wait>(&decision)) {
    log()->debug("the microphone stays {} RED while who came says what they take", with_or_without(*red));
    spawn_red_switch(session, room, wait->delay);
    co_return;
  }

  const bool target = !*red;
  auto current = session->microphone.with([&](const auto& slot) -> std::optional<Current> {
    if (!slot || slot->room != room || slot->red == target || !slot->sid) return std::nullopt;
    return Current{*slot->sid, slot->source, slot->bitrate, slot->track.is_muted()};
  });
  if (!current) co_return;
  auto handle = session->room_named(room);
  if (!handle) co_return;
  log()->info("the microphone goes on {} RED, for who is in the call now", with_or_without(target));

  const auto& local = handle->local_participant();
  auto track = LocalAudioTrack::create_audio_track("microphone", current->source, local.local()->factory);
  if (!track) {
    log()->warn("the microphone could not be published anew: its track could not be made");
    co_return;
  }
  if (current->muted) track->mute();
  TrackSid old_sid{current->sid};
  (void)co_await local.unpublish_track(std::move(old_sid));
  livekit::room::track::LocalTrack to_publish(*track);
  auto publish_options = microphone_publish_options(current->bitrate, target);
  auto published = co_await local.publish_track(std::move(to_publish), std::move(publish_options));
  if (!published) {
    log()->warn("the microphone could not be published anew: {}", published.error().to_string());
    // The old publication is gone: a slot that still named it would show a microphone that
    // sends nothing. The microphone goes, and the page hears of it.
    auto gone = session->microphone.with([&](auto& slot) -> std::optional<MicrophonePublication> {
      if (slot && slot->sid == current->sid) return take_record(slot);
      return std::nullopt;
    });
    if (!gone) co_return;
    clear_processing(*session);
    show_microphone_level(*session, false);
    gone->sid.reset();  // unpublished above
    co_await take_down_microphone(session, std::move(*gone));
    co_return;
  }

  const std::string new_sid = published->sid().value;
  const bool committed = session->microphone.with([&](auto& slot) {
    if (!slot || slot->sid != current->sid) return false;
    const bool muted_now = slot->track.is_muted();
    if (muted_now && !track->is_muted()) track->mute();
    if (!muted_now && track->is_muted()) track->unmute();
    slot->track = *track;
    slot->sid = new_sid;
    slot->red = target;
    return true;
  });
  if (committed) {
    session->apply_own_key();
    co_return;
  }
  // The microphone was stopped or replaced meanwhile: its new publication goes again.
  TrackSid again{new_sid};
  (void)co_await local.unpublish_track(std::move(again));
}

}  // namespace

void spawn_red_switch(const std::shared_ptr<CallSession>& session, std::string room, zorv_rt::Duration delay) {
  auto run = [](std::shared_ptr<CallSession> s, std::string room, zorv_rt::Duration delay) -> boost::asio::awaitable<void> {
    co_await s->sleep(delay);
    co_await switch_microphone_red(std::move(s), std::move(room));
  };
  zorv_rt::spawn(run(session, std::move(room), delay), "microphone RED switch").detach();
}

}  // namespace zorv_call::session
