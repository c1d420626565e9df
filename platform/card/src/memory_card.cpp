/*
 * Implements the card's devices, textures and fences in plain memory, with libyuv doing the
 * scaling and conversion on the calling thread. A picture usually goes from a BGRA texture through
 * `video_processor_blt` into a second texture, then by `copy_resource` into a staging texture that
 * `map_read` exposes. The work is complete when each call returns, so `Device::signal` can advance
 * a fence directly, which sets the events waiting for that value. The device's mutex serialises
 * blits and copies and guards the shared scratch buffer; fences and events have locks of their
 * own.
 */
#include <cstdio>
#include <cstring>

#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>

#include "zorv_platform/card.h"

namespace zorv_platform::card {

// The cast to unsigned prints the negative code as its eight hex digits: kFail gives "message
// (0x80004005)".
std::string Error::text() const {
  char code_text[16];
  std::snprintf(code_text, sizeof code_text, "0x%08X", static_cast<uint32_t>(code));
  return message + " (" + code_text + ")";
}

std::vector<AdapterDesc> enumerate_adapters() {
  // The memory card stands in for the graphics card, so it is listed as one.
  return {AdapterDesc{"memory card", 0, 0}};
}

// NV12 is a full luma plane followed by a half-height plane of interleaved U and V with the same
// stride. 640x480 takes 307200 + 153600 = 460800 bytes. The buffer starts zeroed.
Texture::Texture(uint32_t width, uint32_t height, Format format, uint32_t bind_flags, bool staging)
    : width_(width), height_(height), format_(format), bind_(bind_flags), staging_(staging) {
  if (format == Format::NV12) {
    stride_ = (width + 1) & ~1u;
    bytes_.resize(size_t{stride_} * height + size_t{stride_} * ((height + 1) / 2));
  } else {
    stride_ = width * 4;
    bytes_.resize(size_t{stride_} * height);
  }
}

// The flag is remembered, so a set before anyone waits is not lost, though several sets before a
// wait count as one. All waiters wake, but the first to get the lock resets the flag and the
// others go on waiting.
void Event::set() {
  {
    std::lock_guard lock(mutex_);
    set_ = true;
  }
  cv_.notify_all();
}

bool Event::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The flag is tested before sleeping, so a timeout of zero simply polls.
  if (!cv_.wait_for(lock, timeout, [&] { return set_; })) return false;
  set_ = false;
  return true;
}

uint64_t Fence::completed_value() const {
  std::lock_guard lock(mutex_);
  return completed_;
}

Result<void> Fence::set_event_on_completion(uint64_t value, std::shared_ptr<Event> event) {
  if (!event) return std::unexpected(Error{kInvalidArgument, "no event"});
  // The check and the queueing share one lock, so a signal cannot slip in between and leave the
  // event waiting for a value already reached.
  std::unique_lock lock(mutex_);
  if (completed_ >= value) {
    // The fence's lock is released first, so the event's lock is never taken while holding it.
    lock.unlock();
    event->set();
    return {};
  }
  waiting_.emplace_back(value, std::move(event));
  return {};
}

void Fence::signal(uint64_t value) {
  std::vector<std::shared_ptr<Event>> ready;
  {
    std::lock_guard lock(mutex_);
    // The value never goes back: a signal of 3 after 5 leaves 5. With events waiting for 4 and 7,
    // a signal of 5 sets the first and keeps the second.
    completed_ = std::max(completed_, value);
    std::erase_if(waiting_, [&](auto& w) {
      if (w.first > completed_) return false;
      ready.push_back(w.second);
      return true;
    });
  }
  // Events are set after the fence's lock is gone, so a woken thread can query the fence at once.
  for (auto& e : ready) e->set();
}

Result<std::shared_ptr<Device>> Device::create(const AdapterDesc& adapter) {
  // The constructor is private, which rules out `make_shared`.
  return std::shared_ptr<Device>(new Device(adapter));
}

Result<TexturePtr> Device::create_texture(uint32_t width, uint32_t height, Format format, uint32_t bind_flags,
                                          bool staging) {
  // The limit also keeps strides and sizes within the int that libyuv takes: the widest BGRA row
  // is 65536 bytes.
  if (width == 0 || height == 0 || width > 16384 || height > 16384)
    return std::unexpected(Error{kInvalidArgument, "a texture of that size cannot be made"});
  if (format == Format::NV12 && (width % 2 || height % 2))
    return std::unexpected(Error{kInvalidArgument, "NV12 textures have even sides"});
  return std::make_shared<Texture>(width, height, format, bind_flags, staging);
}

Result<std::shared_ptr<Fence>> Device::create_fence() { return std::make_shared<Fence>(); }

// The input is stretched over the whole output, so keeping the aspect ratio is the caller's part.
// libyuv's "ARGB" names a little-endian word, which in memory is B, G, R, A, the layout of these
// textures.
Result<void> Device::video_processor_blt(const Texture& in, Texture& out) {
  if (in.format() != Format::B8G8R8A8) return std::unexpected(Error{kInvalidArgument, "the input is not BGRA"});
  std::lock_guard lock(mutex_);
  const int iw = static_cast<int>(in.width()), ih = static_cast<int>(in.height());
  const int ow = static_cast<int>(out.width()), oh = static_cast<int>(out.height());
  const uint8_t* src = in.data();
  int src_stride = static_cast<int>(in.stride());
  if (out.format() == Format::B8G8R8A8) {
    if (libyuv::ARGBScale(src, src_stride, iw, ih, out.data(), static_cast<int>(out.stride()), ow, oh,
                          libyuv::kFilterBilinear) != 0)
      return std::unexpected(Error{kFail, "the picture could not be scaled"});
    return {};
  }
  // The conversion to NV12 cannot scale, so a change of size goes through BGRA in `scratch_`
  // first. The buffer is kept between calls to save an allocation for each picture, and must only
  // be used under the lock.
  if (iw != ow || ih != oh) {
    scratch_.resize(size_t{static_cast<size_t>(ow)} * oh * 4);
    if (libyuv::ARGBScale(src, src_stride, iw, ih, scratch_.data(), ow * 4, ow, oh, libyuv::kFilterBilinear) != 0)
      return std::unexpected(Error{kFail, "the picture could not be scaled"});
    src = scratch_.data();
    src_stride = ow * 4;
  }
  const int stride = static_cast<int>(out.stride());
  // The chroma plane begins right after the luma rows, at stride * height, matching the layout
  // made in the constructor.
  if (libyuv::ARGBToNV12(src, src_stride, out.data(), stride, out.data() + size_t{out.stride()} * out.height(), stride,
                         ow, oh) != 0)
    return std::unexpected(Error{kFail, "the picture could not be converted"});
  return {};
}

Result<void> Device::copy_resource(Texture& destination, const Texture& source) {
  if (destination.length() != source.length() || destination.format() != source.format())
    return std::unexpected(Error{kInvalidArgument, "the textures differ"});
  std::lock_guard lock(mutex_);
  std::memcpy(destination.data(), source.data(), source.length());
  return {};
}

// Hands out the texture's own bytes, not a copy: the pointer is good only while the texture lives,
// and later writes show through it. So `unmap` has nothing to release.
Result<Mapped> Device::map_read(const Texture& texture) {
  if (!texture.staging()) return std::unexpected(Error{kInvalidArgument, "only staging textures are mapped"});
  return Mapped{texture.data(), texture.stride(), texture.length()};
}

void Device::unmap(const Texture&) {}

Result<void> Device::signal(Fence& fence, uint64_t value) {
  // Work is finished when it is issued: the fence is reached at once.
  fence.signal(value);
  return {};
}

void Device::flush() {}

}  // namespace zorv_platform::card
