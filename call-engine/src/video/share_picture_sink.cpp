/*
 * Takes each captured picture, in memory or on the card, to the share's encoder or raw to its
 * video source. The first usable picture decides the path: it makes the encoder if one is wanted
 * and reports the size and whether one exists, which the waiting start needs to make the source.
 * Previews come before the checks for a taker and a source, so they go on without either. A failed
 * encoding raises the shared `ended` flag; the return value does not show it.
 */
#include "video/share_picture_sink.h"

#include <libyuv/convert.h>
#include <livekit_ffi/video_frame.h>
#include <zorv_rt/log.h>

#include "video/share_encoded_sink.h"

namespace zorv_call::video {
namespace {
using namespace std::chrono_literals;
std::shared_ptr<spdlog::logger> log() { return zorv_rt::logger("zorv_call::video"); }

std::unique_ptr<livekit_ffi::I420Buffer> i420(uint32_t w, uint32_t h) {
  const auto iw = static_cast<int32_t>(w);
  // Chroma strides round up, so a width of 5 gets 3 chroma columns and the odd last column is
  // kept.
  return livekit_ffi::new_i420_buffer(iw, static_cast<int32_t>(h), iw, (iw + 1) / 2, (iw + 1) / 2);
}

zorv_win_encoder::MemoryPicture view(const livekit_ffi::I420Buffer& b) {
  return {b.width(), b.height(), b.data_y(), b.data_u(), b.data_v(), b.stride_y(), b.stride_u(), b.stride_v()};
}
}  // namespace

// The width is scaled in 64 bits, so the product cannot overflow: 1366x768 with a limit of 600
// gives a width of 1067, then 1066x600 once the lowest bits are cleared. The floor of 2 keeps a
// very narrow picture from reaching width 0.
std::pair<uint32_t, uint32_t> share_target_size(uint32_t w, uint32_t h, uint32_t max_height) {
  if (max_height != 0 && max_height < h) {
    w = std::max<uint32_t>(static_cast<uint32_t>(uint64_t{max_height} * w / h), 2);
    h = max_height;
  }
  return {w & ~1u, h & ~1u};
}

std::pair<uint32_t, uint32_t> share_preview_size(uint32_t w, uint32_t h) {
  if (h >= 721) {
    w = std::max<uint32_t>(static_cast<uint32_t>(uint64_t{w} * 720 / h), 2);
    h = 720;
  }
  return {w & ~1u, h & ~1u};
}

PictureSink::PictureSink(PictureSinkShared shared, PictureSinkConfig config)
    : shared_(std::move(shared)), config_(config), full_(i420(2, 2)), scaled_(i420(2, 2)) {}

void PictureSink::make_encoder(uint32_t w, uint32_t h, bool given_textures) {
  const bool hevc = shared_.hevc->load();
  encoder_ =
      zorv_win_encoder::ScreenEncoder::create(w, h, config_.frame_rate, config_.bitrate, hevc, given_textures);
  // Without an HEVC encoder the share goes on with the other codec, and the flag is lowered below
  // to match.
  if (!encoder_ && hevc)
    encoder_ = zorv_win_encoder::ScreenEncoder::create(w, h, config_.frame_rate, config_.bitrate, false,
                                                       given_textures);
  // A card picture without any encoder leaves the codec to the memory capture that follows.
  if (hevc && !(given_textures && !encoder_) && (!encoder_ || !encoder_->hevc())) shared_.hevc->store(false);
  if (encoder_) {
    auto& d = encoder_->downscaler();
    d = zorv_win_encoder::Downscaler{};
    d.allowed = config_.downscale_allowed;
    d.still_allowed = config_.still_downscale_allowed;
  }
}

void PictureSink::preview(Clock::time_point now) {
  // Set even when nothing gets sent, so a failed preview is tried again after 100 ms and not at
  // the next picture.
  last_preview_ = now;
  if (!shared_.preview) return;
  auto [pw, ph] = share_preview_size(full_->width(), full_->height());
  auto scaled = full_->scale(static_cast<int32_t>(pw), static_cast<int32_t>(ph));
  if (scaled) (void)shared_.preview->send(preview_frame(std::move(scaled)));
}

// Draws the picture small on the card, copies it to a texture the processor can read, and converts
// that to I420. A failure costs just this preview: it is logged and the share goes on.
void PictureSink::preview_card(const CardPicture& picture, Clock::time_point now) {
  last_preview_ = now;
  if (!shared_.preview) return;
  auto& share = *picture.share;
  auto& device = *share.device();
  const auto [pw, ph] = share_preview_size(picture.frame.width, picture.frame.height);
  auto failed = [&](const zorv_platform::card::Error& e) {
    log()->debug("no preview of the card's picture: {}", e.text());
  };
  auto& entries = share.preview_textures();
  auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.width == pw && e.height == ph; });
  if (it == entries.end()) {
    namespace card = zorv_platform::card;
    auto target = device.create_texture(pw, ph, card::Format::B8G8R8A8, card::kBindRenderTarget, false);
    if (!target) return failed(target.error());
    auto staging = device.create_texture(pw, ph, card::Format::B8G8R8A8, 0, true);
    if (!staging) return failed(staging.error());
    // Two sizes are kept; a third pushes out the one made first. Erasing and adding invalidate
    // `it`, so it is set anew.
    if (entries.size() >= 2) entries.erase(entries.begin());
    entries.push_back({*target, *staging, pw, ph});
    it = std::prev(entries.end());
  }
  const auto entry = *it;
  if (auto r = share.convert(picture.frame, pw, ph, zorv_platform::card::Format::B8G8R8A8, *entry.target); !r)
    return failed(r.error());
  if (auto r = device.copy_resource(*entry.staging, *entry.target); !r) return failed(r.error());
  // The copy runs on the card in its own time, so it is waited for, or at least sent off where
  // there is no fence, before the mapping.
  if (share.has_fence()) {
    (void)share.wait_for_card();
  } else {
    device.flush();
  }
  auto mapped = zorv_win_encoder::map_staging(device, *entry.staging);
  if (!mapped) return failed(mapped.error());
  auto buffer = i420(pw, ph);
  // libyuv's ARGB means the bytes B, G, R, A in memory, which is the texture's order; the row
  // pitch may be wider than the picture.
  libyuv::ARGBToI420(mapped->data, static_cast<int>(mapped->row_pitch), buffer->mutable_data_y(),
                     static_cast<int>(buffer->stride_y()), buffer->mutable_data_u(), static_cast<int>(buffer->stride_u()),
                     buffer->mutable_data_v(), static_cast<int>(buffer->stride_v()), static_cast<int>(pw),
                     static_cast<int>(ph));
  device.unmap(*entry.staging);
  (void)shared_.preview->send(preview_frame(std::move(buffer)));
}

bool PictureSink::deliver(const Picture& picture) {
  if (std::holds_alternative<NoPicture>(picture)) {
    // With no new picture, frames the encoder has finished meanwhile still go out, so the last
    // change does not wait for the next one.
    if (encoder_ && shared_.taken->load()) {
      if (auto source = shared_.slot->get()) {
        SourceEncodedSink sink(source);
        encoder_->take_finished(sink);
      }
    }
    return true;
  }
  const auto* memory = std::get_if<MemoryPicture>(&picture);
  const auto* on_card = std::get_if<CardPicture>(&picture);
  const uint32_t pic_w = memory ? memory->width : on_card->frame.width;
  const uint32_t pic_h = memory ? memory->height : on_card->frame.height;
  // A side of 1 would become 0 when made even.
  if (pic_w < 2 || pic_h < 2) return true;
  const bool taken = shared_.taken->load();
  if (taken != last_taken_) {
    last_taken_ = taken;
    if (encoder_) encoder_->set_watched(taken);
  }
  const auto now = Clock::now();
  // Pictures 33 ms apart give a preview at every fourth: after 99 ms none is due yet, after 132 ms
  // one is.
  const bool preview_due = !last_preview_ || now - *last_preview_ >= 100ms;
  // The first picture goes on even untaken, because the start is blocked until its report.
  if (!taken && !preview_due && first_handed_) return true;
  if (last_picture_ && encoder_) {
    auto& gap = encoder_->statistics().longest_gap;
    gap = std::max(gap, std::chrono::duration_cast<std::chrono::steady_clock::duration>(now - *last_picture_));
  }
  last_picture_ = now;
  const auto arrival = now;

  if (memory) {
    const auto& m = *memory;
    if (full_->width() != m.width || full_->height() != m.height) full_ = i420(m.width, m.height);
    libyuv::ARGBToI420(m.pixels, static_cast<int>(m.stride), full_->mutable_data_y(),
                       static_cast<int>(full_->stride_y()), full_->mutable_data_u(), static_cast<int>(full_->stride_u()),
                       full_->mutable_data_v(), static_cast<int>(full_->stride_v()), static_cast<int>(m.width),
                       static_cast<int>(m.height));
  }
  const auto [w, h] = share_target_size(pic_w, pic_h, config_.max_height);

  if (!first_handed_) {
    if (config_.card) make_encoder(w, h, on_card != nullptr);
    // `first_handed_` stays false, so the memory capture's first picture tries again on this same
    // sink.
    if (!encoder_ && on_card) return false;
    first_handed_ = true;
    shared_.report->send(FirstPicture{w, h, encoder_ != nullptr});
  }
  if (preview_due) {
    if (on_card) {
      preview_card(*on_card, now);
    } else {
      preview(now);
    }
  }
  if (!taken) return true;
  auto source = shared_.slot->get();
  if (!source) return true;

  // The owner switched the codec.
  if (encoder_ && encoder_->hevc() != shared_.hevc->load()) {
    auto next = zorv_win_encoder::ScreenEncoder::create(encoder_->width(), encoder_->height(), config_.frame_rate,
                                                        config_.bitrate, shared_.hevc->load(), encoder_->card());
    if (next) {
      // The new encoder takes over from the old one before the assignment destroys it.
      next->take_over(*encoder_);
      encoder_ = std::move(next);
    } else {
      // Puts the flag back to the codec in use; otherwise each picture would attempt the switch
      // again.
      shared_.hevc->store(encoder_->hevc());
    }
  }

  const auto timestamp = [&] {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started_).count());
  };
  if (encoder_ && on_card) {
    const auto [ew, eh] = zorv_win_encoder::scaled_size(encoder_->downscaler().level, w, h);
    auto texture = on_card->share->encoder_texture(on_card->frame, ew, eh);
    // Stays false when the texture fails, so that ends the share just as a failed encoding does.
    bool ok = false;
    if (!texture) {
      log()->warn("the card could not turn the picture into the encoder's: {}", texture.error().text());
    } else {
      // Counted from the arrival, so a preview made for this picture is included.
      encoder_->statistics().total_conversion += Clock::now() - arrival;
      const auto& t = **texture;
      SourceEncodedSink sink(source);
      ok = encoder_->encode(zorv_win_encoder::CardPicture{ew, eh, t.data(), t.stride(), t.length(), on_card->look,
                                                          size_t{on_card->look_width} * on_card->look_height,
                                                          on_card->look_width, on_card->look_height},
                            sink, timestamp());
    }
    if (!ok) shared_.ended->store(true);
    if (encoder_->hevc() && encoder_->cannot_keep_reading_h265()) shared_.hevc_failing->store(true);
    return true;
  }
  if (on_card) return true;  // a card picture without an encoder is never handed raw
  if (encoder_) {
    const auto [ew, eh] = zorv_win_encoder::scaled_size(encoder_->downscaler().level, w, h);
    const livekit_ffi::I420Buffer* use = full_.get();
    if (ew != full_->width() || eh != full_->height()) {
      scaled_ = full_->scale(static_cast<int32_t>(ew), static_cast<int32_t>(eh));
      use = scaled_.get();
    }
    encoder_->statistics().total_conversion += Clock::now() - arrival;
    SourceEncodedSink sink(source);
    const bool ok = encoder_->encode(view(*use), sink, timestamp());
    if (!ok) shared_.ended->store(true);
    if (encoder_->hevc() && encoder_->cannot_keep_reading_h265()) shared_.hevc_failing->store(true);
    return true;
  }
  // No encoder was made, so the picture goes out raw at the target size; no downscale level
  // applies, as that belongs to the encoder.
  auto out = full_->scale(static_cast<int32_t>(w), static_cast<int32_t>(h));
  auto builder = livekit_ffi::new_video_frame_builder();
  builder->set_video_frame_buffer(*out);
  builder->set_timestamp_us(static_cast<int64_t>(timestamp()));
  source->on_captured_frame(*builder->build(), livekit_ffi::VideoFrameMetadata{});
  return true;
}

}  // namespace zorv_call::video
