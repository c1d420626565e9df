/*
 * Polls an X11 capture for pictures that stay on the card and passes the new ones to a sink. Each
 * picture is first shrunk to a small look picture, whose hash lets the pacer turn away repeats and
 * whose brightness goes to the sink along with the full frame. The first picture is handled apart,
 * because until the sink has taken it an error return lets the caller fall back to memory capture.
 * After that, trouble sets the ended flag and the function returns normally.
 */
#include "gpu_share/card_screen_capture.h"

#include <libyuv/convert_argb.h>

#include <thread>

#include <zorv_rt/log.h>
#include <zorv_win_encoder/screen_encoder.h>

#include "gpu_share/x11_card_capture.h"
#include "video/screen_capture_pacing.h"
#include "video/screen_memory_capture.h"

namespace zorv_call::gpu_share {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zorv_win_encoder::CardFrame;
using zorv_win_encoder::CardShare;

std::shared_ptr<spdlog::logger> log() { return zorv_rt::logger("zorv_call::video::card_share"); }

uint64_t cpu_us() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(zorv_win_encoder::thread_cpu_time()).count());
}

struct CardContext {
  CardShare share;
  video::StillPacer pacer;
  std::vector<uint8_t> luma;
};

// False when the sink found no encoder for the first picture.
card::Result<bool> take_card_picture(const CardFrame& frame, CardContext& context, video::CaptureCounters& counters,
                                     video::PictureSink& sink) {
  counters.pictures.fetch_add(1, std::memory_order_relaxed);
  const uint64_t t0 = cpu_us();
  // A 1920x1080 frame gives a look picture of 240x135; very small frames are held at 2 pixels a
  // side.
  const uint32_t lw = std::max(frame.width / 8, 2u), lh = std::max(frame.height / 8, 2u);
  auto& device = *context.share.device();
  auto& entries = context.share.preview_textures();
  auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.width == lw && e.height == lh; });
  if (it == entries.end()) {
    auto target = device.create_texture(lw, lh, card::Format::B8G8R8A8, card::kBindRenderTarget, false);
    if (!target) return std::unexpected(target.error());
    auto staging = device.create_texture(lw, lh, card::Format::B8G8R8A8, 0, true);
    if (!staging) return std::unexpected(staging.error());
    // At most two sizes are kept, and the one made first goes. Erasing and appending invalidate
    // the iterator, so it is set anew afterwards.
    if (entries.size() >= 2) entries.erase(entries.begin());
    entries.push_back({*target, *staging, lw, lh});
    it = std::prev(entries.end());
  }
  const auto look = *it;
  if (auto r = context.share.convert(frame, lw, lh, card::Format::B8G8R8A8, *look.target); !r)
    return std::unexpected(r.error());
  if (auto r = device.copy_resource(*look.staging, *look.target); !r) return std::unexpected(r.error());
  if (context.share.has_fence()) {
    (void)context.share.wait_for_card();
  } else {
    device.flush();
  }
  auto mapped = zorv_win_encoder::map_staging(device, *look.staging);
  if (!mapped) return std::unexpected(mapped.error());
  const uint64_t hash = video::sample_hash(mapped->data, mapped->length, mapped->row_pitch, lw, lh, 1);
  context.luma.resize(size_t{lw} * lh);
  for (uint32_t y = 0; y < lh; ++y)
    for (uint32_t x = 0; x < lw; ++x) {
      const uint8_t* p = mapped->data + size_t{mapped->row_pitch} * y + x * 4;
      // Integer BT.601 brightness in the limited range, from bytes in the order blue, green, red.
      // White gives (220 * 255 + 128) >> 8 = 219, plus 16 is 235; black gives 16.
      context.luma[size_t{y} * lw + x] = static_cast<uint8_t>(((66 * p[2] + 129 * p[1] + 25 * p[0] + 128) >> 8) + 16);
    }
  device.unmap(*look.staging);
  counters.looking.fetch_add(cpu_us() - t0, std::memory_order_relaxed);
  const auto now = Clock::now();
  // A picture the pacer turns away still answers true, because false is kept for a sink that did
  // not take one.
  if (!context.pacer.admit(hash, now, counters, now)) return true;
  const uint64_t t1 = cpu_us();
  const bool taken = sink.deliver(video::CardPicture{lw, lh, frame, &context.share, context.luma.data()});
  counters.handing_on.fetch_add(cpu_us() - t1, std::memory_order_relaxed);
  return taken;
}

}  // namespace

std::expected<void, std::string> capture_screen_on_card(const CardCaptureArgs& args,
                                                        std::unique_ptr<video::PictureSink>& sink) {
  auto device = zorv_win_encoder::CardDevice::create();
  if (!device) return std::unexpected("no graphics card to capture on: " + device.error().text());
  // Kinds other than 0 and 1 take the default screen, and source_id is then not used.
  const CaptureMode mode = args.kind == 1   ? CaptureMode::Window
                           : args.kind == 0 ? CaptureMode::DisplayByIndex
                                            : CaptureMode::FirstDisplay;
  auto capture = X11CardCapture::open(*device, mode, args.source_id);
  if (!capture) return std::unexpected("Windows.Graphics.Capture cannot capture it: " + capture.error().text());
  CardContext context{CardShare(*device), video::StillPacer(args.interval), {}};

  // The first picture decides: no picture, or no encoder for it, and memory capture takes over.
  const auto begun = Clock::now();
  // Keeps the newest frame, and with it its texture, so that a still screen can be handed on again
  // without a new capture.
  std::optional<CardFrame> held;
  for (;;) {
    auto frame = (*capture)->next_frame();
    if (!frame) return std::unexpected("the capture failed: " + frame.error().text());
    if (*frame) {
      held = **frame;
      break;
    }
    // An empty answer is normal while nothing can be shown yet, so it is asked again every 5 ms
    // for up to two seconds. A stop ends the wait too.
    if (Clock::now() - begun >= 2s || args.stop->load()) return std::unexpected(std::string("no picture came"));
    std::this_thread::sleep_for(5ms);
  }
  auto first = take_card_picture(*held, context, *args.counters, *sink);
  if (!first) return std::unexpected("the card's picture could not be read: " + first.error().text());
  if (!*first) return std::unexpected(std::string("no encoder takes the card's pictures"));
  log()->info("the screen is captured, converted and encoded on the graphics card");

  video::CapturePacing pacing(args.interval, args.counters, args.taken);
  while (!args.stop->load() && !args.ended->load()) {
    const auto t0 = Clock::now();
    // This has to be asked separately: next_frame answers a closed window with no picture, just as
    // it does an unchanged one, and the loop would go on polling.
    if ((*capture)->closed()) {
      log()->info("what was shared is gone");
      args.ended->store(true);
      break;
    }
    auto frame = (*capture)->next_frame();
    if (!frame) {
      log()->warn("the screen capture ended with an error: {}", frame.error().text());
      args.ended->store(true);
      break;
    }
    std::optional<card::Error> failed;
    if (*frame) {
      held = **frame;
      if (auto r = take_card_picture(*held, context, *args.counters, *sink); !r) failed = r.error();
    } else {
      args.counters->empty.fetch_add(1, std::memory_order_relaxed);
      // Nothing changed, but once the repeat interval has passed since the last admitted picture,
      // the held one goes through the same path again. Until then the sink is told that there is
      // no picture.
      if (held && Clock::now() - context.pacer.last_admitted() >= context.pacer.repeat_interval()) {
        if (auto r = take_card_picture(*held, context, *args.counters, *sink); !r) failed = r.error();
      } else {
        sink->deliver(video::NoPicture{});
      }
    }
    // By now the sink has been given pictures, so a failure ends the share instead of being
    // returned as a failed start.
    if (failed) {
      log()->warn("the card's picture could not be read: {}", failed->text());
      args.ended->store(true);
      break;
    }
    // The start time was taken before the poll, so the pacing can allow for the time spent on the
    // picture.
    pacing.after_poll(t0);
  }
  return {};
}

}  // namespace zorv_call::gpu_share
