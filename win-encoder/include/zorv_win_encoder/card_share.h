// The share's state on the graphics card: the device (on the strongest adapter), a fence to wait
// for the card, cached converters from the captured BGRA picture to the encoder's NV12 at its
// size, and a pool of NV12 textures handed to the encoder. Used on the share's capture thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <zorv_platform/card.h>

namespace zorv_win_encoder {

namespace card = zorv_platform::card;

// The adapter with the most video memory that is not a software one; earlier wins a tie.
std::optional<size_t> choose_adapter(const std::vector<card::AdapterDesc>& adapters);

struct CardDevice {
  std::shared_ptr<card::Device> device;
  static card::Result<CardDevice> create();
};

// A captured picture on the card.
struct CardFrame {
  card::TexturePtr texture;
  uint32_t width = 0;
  uint32_t height = 0;
};

struct Converter {
  uint32_t in_width, in_height, out_width, out_height;
  card::Format out_format;
};

struct PreviewTextures {
  card::TexturePtr target, staging;
  uint32_t width = 0, height = 0;
};

class CardShare {
 public:
  explicit CardShare(const CardDevice& device);

  // Waits (at most 100 ms) until the card finished what was issued. False when it ran out.
  card::Result<bool> wait_for_card();
  bool has_fence() const { return fence_ != nullptr; }

  // The picture converted into a pooled NV12 texture of the asked size.
  card::Result<card::TexturePtr> encoder_texture(const CardFrame& picture, uint32_t width, uint32_t height);

  const std::shared_ptr<card::Device>& device() const { return device_; }
  std::vector<PreviewTextures>& preview_textures() { return previews_; }
  size_t pooled() const { return pool_.size(); }
  size_t converters() const { return converters_.size(); }

  // VideoConverter::convert
  card::Result<void> convert(const CardFrame& picture, uint32_t width, uint32_t height, card::Format format,
                             card::Texture& output);

 private:
  std::shared_ptr<card::Device> device_;
  std::vector<Converter> converters_;
  std::vector<card::TexturePtr> pool_;
  std::vector<PreviewTextures> previews_;
  std::shared_ptr<card::Fence> fence_;
  std::shared_ptr<card::Event> event_;
  uint64_t fence_value_ = 0;
};

// Maps a staging texture for reading, trying again every 100 µs while the card still draws
// into it, for at most 100 ms.
card::Result<card::Mapped> map_staging(card::Device& device, const card::Texture& texture);

}  // namespace zorv_win_encoder
