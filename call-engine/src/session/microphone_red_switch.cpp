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

// The decision, and the republishing where it says so.
boost::asio::awaitable<void> switch_microphone_red(std::shared_ptr<CallSession> session, std::string room) {
  auto& microphone = session->own_microphone();
  auto red_guard = co_await microphone.red_turn();
  // A microphone command and the switch each replace the record: one at a time.
  auto microphone_guard = co_await microphone.command_turn();
  auto red = microphone.red_in(room);
  if (!red) co_return;

  const auto decision = decide_codec(*red, session->codec_entries(room, Codec::red));
  if (std::holds_alternative<Keep>(decision)) co_return;
  if (auto* wait = std::get_if<Wait>(&decision)) {
    log()->debug("the microphone stays {} RED while who came says what they take", with_or_without(*red));
    spawn_red_switch(session, room, wait->delay);
    co_return;
  }

  const bool target = !*red;
  auto current = microphone.to_switch(room, target);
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
  // The new publication goes out before the old one ends and stays silent until it has reached
  // a subscriber: the others go on hearing the old one until the new one can take over, instead
  // of nothing while they give up one track and take the other.
  livekit::room::track::LocalTrack to_publish(*track);
  auto publish_options = microphone_publish_options(current->bitrate, target);
  auto published = co_await local.publish_track(std::move(to_publish), std::move(publish_options));
  if (!published) {
    // The old publication still goes out: the microphone stays as it was.
    log()->warn("the microphone could not be published anew: {}", published.error().to_string());
    co_return;
  }
  track->inner()->disable();
  session->apply_own_key();
  if (!handle->remote_participants().empty()) {
    // Microphone commands may run meanwhile; the hand-over below checks that the slot still
    // holds the publication it replaces.
    microphone_guard.unlock();
    (void)co_await published->wait_for_subscriber(session->after(session->options().microphone_handover));
    microphone_guard = co_await microphone.command_turn();
  }

  const std::string new_sid = published->sid().value;
  auto old_track = microphone.hand_over(current->sid, *track, new_sid, target);
  const bool committed = old_track.has_value();
  if (committed) {
    // Both sound for a moment: the new publication's first sound reaches a listener later than
    // the old one's last did (its jitter buffer starts deeper), and a listener whose old path
    // fell silent at once lost what was said in between. Ours lets the old one give way to the
    // new one's first sound. No command runs meanwhile, so a mute cannot miss the old track.
    co_await session->sleep(session->options().microphone_overlap);
    old_track->inner()->disable();
  }
  TrackSid gone{committed ? current->sid : new_sid};
  (void)co_await local.unpublish_track(std::move(gone));
  if (committed) session->apply_own_key();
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
