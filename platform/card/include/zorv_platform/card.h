// The graphics card as the screen share sees it: adapters, a device that makes textures,
// scales and converts them (BGRA to BGRA or NV12, studio range BT.601) and maps them for
// reading, and fences to wait for its work. Served here by a memory card: textures are memory
// buffers, conversions are libyuv's, and work is done when it is issued, so fences complete at
// once. A real GPU backend (VA-API) can take the same shape.
//
// Threading: a Device may be used from several threads (its calls are serialised); a Texture
// is written by one party at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zorv_platform::card {

inline constexpr int32_t kFail = static_cast<int32_t>(0x80004005);
inline constexpr int32_t kInvalidArgument = static_cast<int32_t>(0x80070057);
inline constexpr int32_t kWasStillDrawing = static_cast<int32_t>(0x887A000A);

struct Error {
  int32_t code = kFail;
  std::string message;
  std::string text() const;
};
template <class T>
using Result = std::expected<T, Error>;

enum class Format : uint32_t { B8G8R8A8 = 87, NV12 = 103 };

inline constexpr uint32_t kBindRenderTarget = 0x20;
inline constexpr uint32_t kAdapterFlagSoftware = 0x2;

struct AdapterDesc {
  std::string description;
  uint64_t dedicated_video_memory = 0;
  uint32_t flags = 0;
};

// The adapters of this machine, in the system's order.
std::vector<AdapterDesc> enumerate_adapters();

class Texture {
 public:
  Texture(uint32_t width, uint32_t height, Format format, uint32_t bind_flags, bool staging);
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  Format format() const { return format_; }
  bool staging() const { return staging_; }
  uint32_t bind_flags() const { return bind_; }
  // Bytes a row: width x 4 for BGRA; width (rounded up to even) for both NV12 planes.
  uint32_t stride() const { return stride_; }
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  size_t length() const { return bytes_.size(); }

 private:
  uint32_t width_, height_;
  Format format_;
  uint32_t bind_;
  bool staging_;
  uint32_t stride_;
  std::vector<uint8_t> bytes_;
};
using TexturePtr = std::shared_ptr<Texture>;

struct Mapped {
  const uint8_t* data = nullptr;
  uint32_t row_pitch = 0;
  size_t length = 0;
};

// An auto-reset event.
class Event {
 public:
  void set();
  // True when set within the time (and then reset); false when the time ran out.
  bool wait(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

class Fence {
 public:
  uint64_t completed_value() const;
  // Sets the event once the card's work reaches `value`.
  Result<void> set_event_on_completion(uint64_t value, std::shared_ptr<Event> event);

 private:
  friend class Device;
  void signal(uint64_t value);
  mutable std::mutex mutex_;
  uint64_t completed_ = 0;
  std::vector<std::pair<uint64_t, std::shared_ptr<Event>>> waiting_;
};

class Device {
 public:
  static Result<std::shared_ptr<Device>> create(const AdapterDesc& adapter);

  const AdapterDesc& adapter() const { return adapter_; }
  Result<TexturePtr> create_texture(uint32_t width, uint32_t height, Format format, uint32_t bind_flags, bool staging);
  Result<std::shared_ptr<Fence>> create_fence();

  // The picture in `in` (BGRA) scaled into `out` (BGRA or NV12) over its whole size.
  Result<void> video_processor_blt(const Texture& in, Texture& out);
  Result<void> copy_resource(Texture& destination, const Texture& source);
  // Staging textures only.
  Result<Mapped> map_read(const Texture& texture);
  void unmap(const Texture& texture);
  // The fence reaches `value` once the work issued before it is done.
  Result<void> signal(Fence& fence, uint64_t value);
  void flush();

 private:
  explicit Device(AdapterDesc adapter) : adapter_(std::move(adapter)) {}
  AdapterDesc adapter_;
  std::mutex mutex_;
  std::vector<uint8_t> scratch_;
};

}  // namespace zorv_platform::card
