/*
 * Applies the server's subscribed qualities to the layers that local video tracks publish. An
 * update is resolved from sid to publication to video track, and a failed step logs and returns
 * without changing anything. The chosen qualities go to the track first and then to
 * set_publishing_layers; refresh_publishing_layers later repeats that last step with the qualities
 * the tracks hold.
 */
#include "room/participant/dynacast.h"

#include <fmt/format.h>

#include "zorv_rt/log.h"

namespace livekit::room::participant {
namespace lp = livekit_protocol;
namespace {
constexpr std::string_view kTarget = "livekit::room";

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += separator;
    out += p;
  }
  return out;
}

}  // namespace

void apply_subscribed_quality_update(const LocalParticipant& participant, const lp::SubscribedQualityUpdate& update) {
  auto log = zorv_rt::logger(kTarget);
  const auto& sid = update.track_sid;
  if (!TrackSid::valid(sid)) {
    log->warn("dynacast: invalid track sid in subscribed quality update: {}", sid);
    return;
  }
  auto publication = participant.get_track_publication(TrackSid{sid});
  if (!publication) {
    log->warn("dynacast: local track publication not found for sid {}", sid);
    return;
  }
  auto track = publication->track();
  // Points into the track, so the local track variable must stay in scope for as long as video is
  // used.
  const auto* video = track ? std::get_if<track::LocalVideoTrack>(&track->value()) : nullptr;
  if (!video) {
    log->debug("dynacast: track {} is not a local video track, ignoring quality update", sid);
    return;
  }
  std::vector<lp::SubscribedQuality> qualities;
  if (!update.subscribed_codecs.empty()) {
    const std::string codec(wire_name(publication->publish_options().video_codec));
    log->info("dynacast: SFU quality update for {}: subscribed_codecs={}, looking for codec '{}'", sid,
              join(format_subscribed_codecs(update.subscribed_codecs), "; "), codec);
    auto it = std::find_if(update.subscribed_codecs.begin(), update.subscribed_codecs.end(),
                           [&](const lp::SubscribedCodec& c) { return c.codec == codec; });
    if (it == update.subscribed_codecs.end()) {
      log->info("dynacast: codec '{}' not found in subscribed_codecs, falling back to first", codec);
      // The list is not empty in this branch, so there is a first entry to fall back to.
      it = update.subscribed_codecs.begin();
    }
    qualities = it->qualities;
  } else {
    log->info("dynacast: SFU quality update for {} (legacy): [{}]", sid,
              join(format_subscribed_qualities(update.subscribed_qualities), ", "));
    // Used only when the update lists no codecs; these qualities are not tied to one.
    qualities = update.subscribed_qualities;
  }
  video->merge_subscribed_qualities(qualities);
  // A failure is only logged; the qualities have already been merged into the track by then.
  if (auto r = video->set_publishing_layers(qualities); !r)
    log->error("dynacast: failed to set publishing layers for {}: {}", sid, r.error().to_string());
}

void refresh_publishing_layers(const LocalParticipant& participant) {
  for (const auto& [sid, publication] : participant.track_publications()) {
    auto track = publication.track();
    const auto* video = track ? std::get_if<track::LocalVideoTrack>(&track->value()) : nullptr;
    if (!video) continue;
    auto saved = video->subscribed_qualities();
    // A track with no saved qualities keeps its current layers. An error on one track does not
    // stop the loop from reaching the rest.
    if (!saved) continue;
    if (auto r = video->set_publishing_layers(*saved); !r)
      zorv_rt::logger(kTarget)->error("dynacast: failed to set publishing layers for {}: {}", sid.value,
                                      r.error().to_string());
  }
}

}  // namespace livekit::room::participant
