// The own shared screen's slot. Each step is one look or change under the slot's lock; what stops
// a capture is let go by the callers or here, outside it.
#include "session/own_screen.h"

namespace zorv_call::session {

namespace {

// Tests only that the pointers are there, not the values behind them. A true answer is what lets
// switch_codec load and store hevc without a null check of its own.
bool switchable(const ScreenShareRecord& share) {
  const auto& p = share.parts;
  return p.settings.h264_requested && p.pre_encoded && p.hevc && p.hevc_failing;
}

}  // namespace

// The generation is compared under the slot's lock, in one step with the exchange. With generation
// 3 while the counter stands at 4, the slot stays untouched and the record goes back to the
// caller. An empty optional inside a success means the slot held no share before. Either way no
// record is destroyed under the lock.
std::expected<std::optional<ScreenShareRecord>, ScreenShareRecord> OwnScreen::store_if_latest(
    uint64_t generation, ScreenShareRecord record) {
  return slot_.with([&](auto& slot) -> std::expected<std::optional<ScreenShareRecord>, ScreenShareRecord> {
    if (!is_latest(generation)) return std::unexpected(std::move(record));
    return std::exchange(slot, std::move(record));
  });
}

// The test and the removal are one step under the lock, so of two callers whose tests accept the
// same record the second finds the slot empty and gets nothing.
std::optional<ScreenShareRecord> OwnScreen::take_if(const Which& which) {
  return slot_.with([&](auto& slot) -> std::optional<ScreenShareRecord> {
    if (!slot || !which(*slot)) return std::nullopt;
    return std::exchange(slot, std::nullopt);
  });
}

std::optional<PictureReceiver> OwnScreen::pictures_in(const std::string& room) const {
  return slot_.with([&](const auto& share) -> std::optional<PictureReceiver> {
    // A share without a picture receiver answers the same as no share at all.
    if (!share || share->room != room || !share->pictures) return std::nullopt;
    return *share->pictures;
  });
}

std::optional<OwnScreen::Running> OwnScreen::running_in(const std::string& room) const {
  return slot_.with([&](const auto& slot) -> std::optional<Running> {
    if (!slot || slot->room != room) return std::nullopt;
    const auto& p = slot->parts;
    // These are copies that outlive the lock, and the slot may change while the caller works with
    // them. That is why swap_capture checks the room and generation again.
    return Running{p.settings, video::PreviousShare{p.source, p.hevc, p.hevc_failing, p.pre_encoded}};
  });
}

// A refused swap leaves `capture` unmoved, so it is let go with the parameter, after the lock. An
// empty Swapped is not a refusal: the swap was made and there is no old sound to end.
std::optional<OwnScreen::Swapped> OwnScreen::swap_capture(const std::string& room, uint64_t generation,
                                                          const ShareSettings& settings, ShareCapture capture,
                                                          bool redo_sound) {
  std::shared_ptr<void> old_stop;  // the old capture stops once it is out of the lock
  return slot_.with([&](auto& slot) -> std::optional<Swapped> {
    if (!slot || slot->room != room || !is_latest(generation)) return std::nullopt;
    old_stop = slot->stop;
    put_capture(*slot, settings, std::move(capture), generation);
    Swapped swapped;
    if (redo_sound) {
      // The sid and stop handle are copied into the answer before the fields are cleared, so the
      // old sound runs on until the caller ends it.
      if (slot->sound_sid) swapped.old_sound = ShareSound{*slot->sound_sid, slot->parts.sound_stop};
      slot->sound_sid.reset();
      slot->parts.sound_stop.reset();
    }
    return swapped;
  });
}

// On false the slot is unchanged and the sound is still the caller's to end.
bool OwnScreen::keep_sound(const std::string& room, uint64_t generation, const ShareSound& sound) {
  return slot_.with([&](auto& slot) {
    if (!slot || slot->room != room || !is_latest(generation)) return false;
    slot->sound_sid = sound.sid;
    slot->parts.sound_stop = sound.stop;
    return true;
  });
}

OwnScreen::Renamed OwnScreen::rename(const std::string& room, const std::string& old_sid,
                                     const std::string& new_sid) {
  return slot_.with([&](auto& share) {
    Renamed renamed;
    if (!share || share->room != room) return renamed;
    if (share->sid == old_sid) {
      share->sid = new_sid;
      renamed.screen = true;
    }
    // An empty sound_sid never equals a string, so a share without sound is not marked renamed
    // here.
    if (share->sound_sid == old_sid) {
      share->sound_sid = new_sid;
      renamed.sound = true;
    }
    return renamed;
  });
}

std::optional<OwnScreen::Codec> OwnScreen::codec_in(const std::string& room) const {
  return slot_.with([&](const auto& slot) -> std::optional<Codec> {
    if (!slot || slot->room != room) return std::nullopt;
    const auto& p = slot->parts;
    return Codec{switchable(*slot), p.hevc && p.hevc->load(), p.hevc_failing && p.hevc_failing->load()};
  });
}

std::optional<OwnScreen::Republish> OwnScreen::switch_codec(const std::string& room, bool hevc) {
  return slot_.with([&](auto& slot) -> std::optional<Republish> {
    // switchable must come before the load, as it proves hevc is not null. A share already on the
    // wanted codec answers nothing, which spares a needless republish.
    if (!slot || slot->room != room || !switchable(*slot) || slot->parts.hevc->load() == hevc) return std::nullopt;
    slot->parts.hevc->store(hevc);
    // The slot still carries the sid from before the republish, and the answer hands it over as
    // old_sid.
    return Republish{slot->sid, slot->parts.settings, slot->parts.source};
  });
}

std::optional<OwnScreen::WatchLook> OwnScreen::watch_look(const std::string& sid) const {
  return slot_.with([&](const auto& slot) -> std::optional<WatchLook> {
    if (!slot || slot->sid != sid) return std::nullopt;
    const auto& parts = slot->parts;
    // The failing mark counts only while the share goes as H.265, so one left set after a switch
    // back is ignored. codec_in reports the mark as it stands.
    const bool failing = parts.hevc && parts.hevc_failing && parts.hevc->load() && parts.hevc_failing->load();
    return WatchLook{failing, slot->room, parts.taken};
  });
}

std::optional<uint32_t> OwnScreen::frame_rate_in(const std::string& room) const {
  return slot_.with([&](const auto& slot) -> std::optional<uint32_t> {
    if (!slot || slot->room != room) return std::nullopt;
    return slot->parts.settings.frame_rate;
  });
}

std::optional<ScreenShareRecord> OwnScreen::record_for_testing() const {
  auto copy = slot_.with([](const auto& slot) { return slot; });
  // Without these resets a test that keeps the copy would also keep the captures running.
  if (copy) {
    copy->stop.reset();
    copy->parts.sound_stop.reset();
  }
  return copy;
}

std::string OwnScreen::sid_for_testing() const {
  return slot_.with([](const auto& slot) { return slot ? slot->sid : std::string(); });
}

void OwnScreen::set_for_testing(std::optional<ScreenShareRecord> record) {
  // Holding the replaced record in `old` lets it be destroyed after the lock is released.
  auto old = slot_.with([&](auto& slot) { return std::exchange(slot, std::move(record)); });
}

}  // namespace zorv_call::session
