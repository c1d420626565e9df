// The own microphone's slot and what it shares with the pump. Each step is one look or change
// under the slot's lock; the records taken out are dropped by the callers, outside it.
#include "session/own_microphone.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace zorv_call::session {

std::optional<MicrophonePublication> OwnMicrophone::put(MicrophonePublication record) {
  return slot_.with([&](auto& slot) { return std::exchange(slot, std::move(record)); });
}

std::optional<MicrophonePublication> OwnMicrophone::take_if(const Which& which) {
  return slot_.with([&](auto& slot) -> std::optional<MicrophonePublication> {
    if (slot && which(*slot)) return std::exchange(slot, std::nullopt);
    return std::nullopt;
  });
}

// Both locks are held together, slot first and processing second, so a look at the slot cannot
// find it emptied here with the old processing still in place. The pump holds the processing mutex
// while it works on a frame, so the reset waits for that frame. Taking the two in the opposite
// order elsewhere could deadlock.
std::optional<MicrophonePublication> OwnMicrophone::forget_if(const Which& which) {
  auto slot = slot_.lock();
  if (!*slot || !which(**slot)) return std::nullopt;
  auto taken = std::exchange(*slot, std::nullopt);
  RankedLock processing(processing_->mu, LockRank::processing);
  processing_->record.reset();
  return taken;
}

std::optional<std::shared_ptr<Microphone>> OwnMicrophone::handle_in(const std::string& room) const {
  return slot_.with([&](const auto& slot) -> std::optional<std::shared_ptr<Microphone>> {
    if (!slot || slot->room != room) return std::nullopt;
    return slot->microphone;
  });
}

bool OwnMicrophone::unmute_if(const std::string& room, const std::shared_ptr<Microphone>& handle) {
  return slot_.with([&](auto& slot) {
    // The handle is compared by pointer: if the microphone was replaced since the caller fetched
    // it, the new one stays as it is.
    if (!slot || slot->room != room || slot->microphone != handle) return false;
    slot->track.unmute();
    show_level(true);
    return true;
  });
}

void OwnMicrophone::mute_in(const std::string& room, AudioEngine& engine) {
  // Runs before the slot is looked at, so the level goes to 0 even when the slot holds no
  // microphone of this room.
  show_level(false);
  slot_.with([&](auto& slot) {
    if (!slot || slot->room != room) return;
    slot->track.mute();
    if (slot->microphone) engine.pause_microphone(*slot->microphone);
  });
}

std::optional<livekit::room::track::LocalTrack> OwnMicrophone::track_in(const std::string& room) const {
  return slot_.with([&](const auto& slot) -> std::optional<livekit::room::track::LocalTrack> {
    if (!slot || slot->room != room) return std::nullopt;
    return livekit::room::track::LocalTrack(slot->track);
  });
}

bool OwnMicrophone::renamed(const std::string& room, const std::string& old_sid, const std::string& new_sid) {
  return slot_.with([&](auto& slot) {
    // The record's sid is optional; while unset it equals no string, so an unpublished record is
    // not renamed.
    if (!slot || slot->room != room || slot->sid != old_sid) return false;
    slot->sid = new_sid;
    return true;
  });
}

std::optional<bool> OwnMicrophone::red_in(const std::string& room) const {
  return slot_.with([&](const auto& slot) -> std::optional<bool> {
    if (!slot || slot->room != room) return std::nullopt;
    // The answer may be an optional holding false, so callers test for a value first and then read
    // it, as the RED switch does.
    return slot->red;
  });
}

std::optional<OwnMicrophone::RedState> OwnMicrophone::to_switch(const std::string& room, bool red) const {
  return slot_.with([&](const auto& slot) -> std::optional<RedState> {
    // The sid is checked because it is dereferenced below. A record already at the wanted `red`
    // answers none, which ends the switch.
    if (!slot || slot->room != room || slot->red == red || !slot->sid) return std::nullopt;
    return RedState{*slot->sid, slot->source, slot->bitrate, slot->track.is_muted()};
  });
}

auto OwnMicrophone::hand_over(const std::string& old_sid, LocalAudioTrack& track, const std::string& new_sid,
                              bool red) -> std::optional<LocalAudioTrack> {
  return slot_.with([&](auto& slot) -> std::optional<LocalAudioTrack> {
    // The RED switch may give up the commands' turn while it waits for a subscriber, so the record
    // can be gone or replaced by now.
    if (!slot || slot->sid != old_sid) return std::nullopt;
    // Read now because the state copied into RedState may be out of date. If a command muted the
    // microphone during the wait, the new track is muted and not enabled; otherwise it is enabled
    // here, since the switch disabled it after publishing.
    const bool muted_now = slot->track.is_muted();
    if (muted_now && !track.is_muted()) track.mute();
    if (!muted_now && track.is_muted()) track.unmute();
    if (!muted_now) track.inner()->enable();
    auto old = std::exchange(slot->track, track);
    slot->sid = new_sid;
    slot->red = red;
    return old;
  });
}

// std::clamp would pass a NaN through, as its comparisons are all false, hence the test first. A
// gain of 3.5 becomes 2 and -1 becomes 0.
void OwnMicrophone::set_gain(float gain) {
  // Not a number counts as silence, like a volume below 0.
  levels_->gain.store(std::isnan(gain) ? 0.0f : std::clamp(gain, 0.0f, 2.0f), std::memory_order_relaxed);
}

float OwnMicrophone::level() const { return levels_->level.load(std::memory_order_relaxed); }

void OwnMicrophone::show_level(bool on) {
  levels_->muted.store(!on, std::memory_order_relaxed);
  // Turning it on writes no level: the 0 stays until the pump stores that of its next frame.
  if (!on) levels_->level.store(0.0f, std::memory_order_relaxed);
}

void OwnMicrophone::clear_processing() {
  RankedLock lock(processing_->mu, LockRank::processing);
  processing_->record.reset();
}

std::optional<OwnMicrophone::Seen> OwnMicrophone::seen_for_testing() const {
  return slot_.with([](const auto& slot) -> std::optional<Seen> {
    if (!slot) return std::nullopt;
    return Seen{slot->room, slot->sid.value_or(""), slot->bitrate, slot->red, slot->track.is_muted(), slot->source};
  });
}

void OwnMicrophone::set_for_testing(std::optional<MicrophonePublication> record) {
  auto old = slot_.with([&](auto& slot) { return std::exchange(slot, std::move(record)); });
}

}  // namespace zorv_call::session
