/*
 * Picks a graphics adapter and turns captured pictures into NV12 textures for the encoder on that
 * device. A picture enters encoder_texture, which finds a free pooled texture or makes one and has
 * convert draw into it, cropping first when the captured texture differs in size from its content.
 * wait_for_card and map_staging are separate waits, one on a fence and one by polling, each giving
 * up after about 100 ms. The pool, the converter list and the fence value change without a lock,
 * so one thread at a time may use a CardShare.
 */
#include "zorv_win_encoder/card_share.h"

#include <algorithm>
#include <thread>

#include <zorv_rt/log.h>

namespace zorv_win_encoder {

std::optional<size_t> choose_adapter(const std::vector<card::AdapterDesc>& adapters) {
  std::optional<size_t> best;
  for (size_t i = 0; i < adapters.size(); ++i) {
    if (adapters[i].flags & card::kAdapterFlagSoftware) continue;
    if (!best || adapters[i].dedicated_video_memory > adapters[*best].dedicated_video_memory) best = i;
  }
  return best;
}

card::Result<CardDevice> CardDevice::create() {
  const auto adapters = card::enumerate_adapters();
  const auto chosen = choose_adapter(adapters);
  if (!chosen) return std::unexpected(card::Error{card::kFail, "no hardware adapter"});
  auto device = card::Device::create(adapters[*chosen]);
  if (!device) return std::unexpected(device.error());
  return CardDevice{std::move(*device)};
}

// A missing fence is logged and not fatal: conversion needs none, has_fence() stays false and
// wait_for_card returns an error.
CardShare::CardShare(const CardDevice& device) : device_(device.device) {
  auto fence = device_->create_fence();
  if (!fence) {
    zorv_rt::logger("zorv_win_encoder::screen")->info("no fence to wait for the card with: {}", fence.error().text());
    return;
  }
  fence_ = std::move(*fence);
  event_ = std::make_shared<card::Event>();
}

card::Result<bool> CardShare::wait_for_card() {
  if (!fence_) return std::unexpected(card::Error{card::kFail, "no fence"});
  // Each wait signals a value one higher than the last, so the fence cannot have reached it
  // already. The flush then sends the queued work and the signal to the card before this thread
  // blocks.
  fence_value_ += 1;
  if (auto r = device_->signal(*fence_, fence_value_); !r) return std::unexpected(r.error());
  if (auto r = fence_->set_event_on_completion(fence_value_, event_); !r) return std::unexpected(r.error());
  device_->flush();
  return event_->wait(std::chrono::milliseconds(100));
}

card::Result<void> CardShare::convert(const CardFrame& picture, uint32_t width, uint32_t height, card::Format format,
                                      card::Texture& output) {
  auto same = [&](const Converter& c) {
    return c.in_width == picture.width && c.in_height == picture.height && c.out_width == width &&
           c.out_height == height && c.out_format == format;
  };
  if (std::none_of(converters_.begin(), converters_.end(), same)) {
    // BGRA keeps one entry per output size, any other format a single entry: once 1920x1080 to
    // 1280x720 is listed for NV12, a 1600x900 capture replaces it.
    std::erase_if(converters_, [&](const Converter& c) {
      return c.out_format == format &&
             (format != card::Format::B8G8R8A8 || (c.out_width == width && c.out_height == height));
    });
    converters_.push_back({picture.width, picture.height, width, height, format});
  }
  if (picture.texture->width() != picture.width || picture.texture->height() != picture.height) {
    // A frame may be larger than its content: take the content's corner.
    auto cropped = device_->create_texture(picture.width, picture.height, card::Format::B8G8R8A8, 0, false);
    if (!cropped) return std::unexpected(cropped.error());
    for (uint32_t y = 0; y < picture.height; ++y)
      std::copy_n(picture.texture->data() + size_t{picture.texture->stride()} * y, size_t{picture.width} * 4,
                  (*cropped)->data() + size_t{(*cropped)->stride()} * y);
    return device_->video_processor_blt(**cropped, output);
  }
  return device_->video_processor_blt(*picture.texture, output);
}

card::Result<card::TexturePtr> CardShare::encoder_texture(const CardFrame& picture, uint32_t width, uint32_t height) {
  std::erase_if(pool_, [&](const card::TexturePtr& t) { return t->width() != width || t->height() != height; });
  card::TexturePtr texture;
  // The pool's own reference counts as one, so a higher count means someone still holds the
  // texture and it must not be drawn over. The loop variable is a reference because a copy would
  // raise the count.
  for (const auto& t : pool_)
    if (t.use_count() == 1) {
      texture = t;
      break;
    }
  if (!texture) {
    auto made = device_->create_texture(width, height, card::Format::NV12, card::kBindRenderTarget, false);
    if (!made) return std::unexpected(made.error());
    texture = std::move(*made);
    // With 12 textures pooled and all in use, the new one is handed out unpooled and is released
    // with its last holder.
    if (pool_.size() < 12) pool_.push_back(texture);
  }
  if (auto r = convert(picture, width, height, card::Format::NV12, *texture); !r) return std::unexpected(r.error());
  device_->flush();
  return texture;
}

card::Result<card::Mapped> map_staging(card::Device& device, const card::Texture& texture) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto mapped = device.map_read(texture);
    // Only kWasStillDrawing is worth another try; once the time is up, the caller gets that same
    // error.
    if (mapped || mapped.error().code != card::kWasStillDrawing) return mapped;
    if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(100)) return mapped;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

}  // namespace zorv_win_encoder
