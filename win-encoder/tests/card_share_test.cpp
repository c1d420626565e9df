// The share's state on the memory card: adapter choice, the NV12 pool, conversion, the fence.
#include <gtest/gtest.h>

#include <libyuv/convert.h>

#include "test_pictures.h"
#include "zorv_win_encoder/card_share.h"

namespace zorv_win_encoder {
namespace {

TEST(CardAdapters, TheStrongestHardwareAdapterIsChosen) {
  using card::AdapterDesc;
  EXPECT_EQ(choose_adapter({{"soft", 1 << 30, card::kAdapterFlagSoftware}, {"hard", 1 << 20, 0}}), 1u);
  EXPECT_EQ(choose_adapter({{"a", 512, 0}, {"b", 512, 0}}), 0u);  // a tie keeps the earlier one
  EXPECT_EQ(choose_adapter({{"soft", 512, card::kAdapterFlagSoftware}}), std::nullopt);
  EXPECT_TRUE(CardDevice::create().has_value());
}

CardFrame bgra_frame(card::Device& device, uint32_t w, uint32_t h) {
  auto t = device.create_texture(w, h, card::Format::B8G8R8A8, card::kBindRenderTarget, false).value();
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = t->data() + size_t{t->stride()} * y + x * 4;
      p[0] = static_cast<uint8_t>(x * 255 / w);
      p[1] = static_cast<uint8_t>(y * 255 / h);
      p[2] = 128;
      p[3] = 255;
    }
  return {t, w, h};
}

TEST(CardShareTextures, TheEncoderPoolHoldsTwelveAndFollowsTheSize) {
  auto device = CardDevice::create().value();
  CardShare share(device);
  const auto frame = bgra_frame(*device.device, 320, 240);
  std::vector<card::TexturePtr> held;
  for (int i = 0; i < 13; ++i) held.push_back(share.encoder_texture(frame, 160, 120).value());
  EXPECT_EQ(share.pooled(), 12u);
  EXPECT_EQ(held.back().use_count(), 1);  // the thirteenth is the encoder's alone
  held.clear();
  auto again = share.encoder_texture(frame, 160, 120).value();
  EXPECT_EQ(share.pooled(), 12u);  // reused, none made
  again.reset();
  auto other = share.encoder_texture(frame, 320, 240).value();
  EXPECT_EQ(share.pooled(), 1u);  // textures of the old size are gone
  EXPECT_EQ(share.converters(), 1u);  // and so is the old converter
}

TEST(CardShareTextures, ConversionToNv12MatchesTheLibraryInMemory) {
  auto device = CardDevice::create().value();
  CardShare share(device);
  const auto frame = bgra_frame(*device.device, 320, 240);
  auto nv12 = share.encoder_texture(frame, 320, 240).value();
  std::vector<uint8_t> y(320 * 240), u(160 * 120), v(160 * 120);
  libyuv::ARGBToI420(frame.texture->data(), 320 * 4, y.data(), 320, u.data(), 160, v.data(), 160, 320, 240);
  EXPECT_GT(testing::psnr(y, nv12->data(), 320, 240, static_cast<int>(nv12->stride())), 45.0);
}

TEST(CardShareFence, WaitingForTheCardCompletes) {
  auto device = CardDevice::create().value();
  CardShare share(device);
  ASSERT_TRUE(share.has_fence());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(share.wait_for_card(), true);
  // A fence value never reached: the wait gives up after 100 ms, which is no error.
  auto fence = device.device->create_fence().value();
  auto event = std::make_shared<card::Event>();
  ASSERT_TRUE(fence->set_event_on_completion(5, event));
  EXPECT_FALSE(event->wait(std::chrono::milliseconds(100)));
}

}  // namespace
}  // namespace zorv_win_encoder
