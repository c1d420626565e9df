#pragma once
// Thin wrappers over the library's reference-counted frame buffers. Each wrapper holds exactly one
// library reference; the typed views differ from the common type only in their static type, so
// converting a view to the common or planar type is the identity. Pixel work is the library's
// and libyuv's.
#include <api/scoped_refptr.h>
#include <api/video/video_frame_buffer.h>

#include <cstdint>
#include <memory>

namespace livekit_ffi {

// Buffer type codes as the engine knows them.
enum class VideoFrameBufferType : uint32_t {
  Native = 0,
  I420 = 1,
  I420A = 2,
  I422 = 3,
  I444 = 4,
  I010 = 5,
  I210 = 6,
  NV12 = 8,
};

class I420Buffer;
class I420ABuffer;
class I422Buffer;
class I444Buffer;
class I010Buffer;
class NV12Buffer;

class VideoFrameBuffer {
 public:
  explicit VideoFrameBuffer(rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer) : buffer_(std::move(buffer)) {}
  virtual ~VideoFrameBuffer() = default;
  VideoFrameBuffer(const VideoFrameBuffer&) = delete;
  VideoFrameBuffer& operator=(const VideoFrameBuffer&) = delete;

  VideoFrameBufferType buffer_type() const;
  uint32_t width() const { return static_cast<uint32_t>(buffer_->width()); }
  uint32_t height() const { return static_cast<uint32_t>(buffer_->height()); }

  // The library's conversion; a buffer the library cannot read (a pre-encoded one) gives a black
  // picture of its size.
  std::unique_ptr<I420Buffer> to_i420() const;
  // The same buffer as an I420 view; another type gives a view holding nothing.
  std::unique_ptr<I420Buffer> get_i420() const;
  // The same buffer as a typed view; another type ends the process (a broken invariant: the
  // engine reads buffer_type first).
  std::unique_ptr<I420ABuffer> get_i420a() const;
  std::unique_ptr<I422Buffer> get_i422() const;
  std::unique_ptr<I444Buffer> get_i444() const;
  std::unique_ptr<I010Buffer> get_i010() const;
  std::unique_ptr<NV12Buffer> get_nv12() const;

  // Whether this wrapper holds a buffer (a failed get_i420 holds none).
  bool is_null() const { return buffer_ == nullptr; }
  const rtc::scoped_refptr<webrtc::VideoFrameBuffer>& rtc_buffer() const { return buffer_; }

 protected:
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer_;
};

class PlanarYuvBuffer : public VideoFrameBuffer {
 public:
  using VideoFrameBuffer::VideoFrameBuffer;
  uint32_t chroma_width() const;
  uint32_t chroma_height() const;
  uint32_t stride_y() const { return static_cast<uint32_t>(planar().StrideY()); }
  uint32_t stride_u() const { return static_cast<uint32_t>(planar().StrideU()); }
  uint32_t stride_v() const { return static_cast<uint32_t>(planar().StrideV()); }

 protected:
  const webrtc::PlanarYuvBuffer& planar() const { return static_cast<const webrtc::PlanarYuvBuffer&>(*buffer_); }
};

class PlanarYuv8Buffer : public PlanarYuvBuffer {
 public:
  using PlanarYuvBuffer::PlanarYuvBuffer;
  const uint8_t* data_y() const { return planar8().DataY(); }
  const uint8_t* data_u() const { return planar8().DataU(); }
  const uint8_t* data_v() const { return planar8().DataV(); }

 private:
  const webrtc::PlanarYuv8Buffer& planar8() const { return static_cast<const webrtc::PlanarYuv8Buffer&>(*buffer_); }
};

class I420Buffer final : public PlanarYuv8Buffer {
 public:
  using PlanarYuv8Buffer::PlanarYuv8Buffer;
  // The library's crop-and-scale of the whole picture to the new size.
  std::unique_ptr<I420Buffer> scale(int32_t scaled_width, int32_t scaled_height) const;
  // Writable planes of a buffer made by new_i420_buffer / new_i420_buffer_unfilled.
  uint8_t* mutable_data_y() const { return const_cast<uint8_t*>(data_y()); }
  uint8_t* mutable_data_u() const { return const_cast<uint8_t*>(data_u()); }
  uint8_t* mutable_data_v() const { return const_cast<uint8_t*>(data_v()); }
};

class I420ABuffer final : public PlanarYuv8Buffer {
 public:
  using PlanarYuv8Buffer::PlanarYuv8Buffer;
};

class I422Buffer final : public PlanarYuv8Buffer {
 public:
  using PlanarYuv8Buffer::PlanarYuv8Buffer;
};

class I444Buffer final : public PlanarYuv8Buffer {
 public:
  using PlanarYuv8Buffer::PlanarYuv8Buffer;
};

// 16-bit samples; strides count samples.
class I010Buffer final : public PlanarYuvBuffer {
 public:
  using PlanarYuvBuffer::PlanarYuvBuffer;
  const uint16_t* data_y() const { return planar16().DataY(); }
  const uint16_t* data_u() const { return planar16().DataU(); }
  const uint16_t* data_v() const { return planar16().DataV(); }

 private:
  const webrtc::PlanarYuv16BBuffer& planar16() const {
    return static_cast<const webrtc::PlanarYuv16BBuffer&>(*buffer_);
  }
};

class NV12Buffer final : public VideoFrameBuffer {
 public:
  using VideoFrameBuffer::VideoFrameBuffer;
  uint32_t chroma_width() const { return static_cast<uint32_t>(nv12().ChromaWidth()); }
  uint32_t chroma_height() const { return static_cast<uint32_t>(nv12().ChromaHeight()); }
  uint32_t stride_y() const { return static_cast<uint32_t>(nv12().StrideY()); }
  uint32_t stride_uv() const { return static_cast<uint32_t>(nv12().StrideUV()); }
  const uint8_t* data_y() const { return nv12().DataY(); }
  const uint8_t* data_uv() const { return nv12().DataUV(); }
  // Writable planes of a buffer made by new_nv12_buffer.
  uint8_t* mutable_data_y() const { return const_cast<uint8_t*>(data_y()); }
  uint8_t* mutable_data_uv() const { return const_cast<uint8_t*>(data_uv()); }

 private:
  const webrtc::BiplanarYuv8Buffer& nv12() const { return static_cast<const webrtc::BiplanarYuv8Buffer&>(*buffer_); }
};

std::unique_ptr<I420Buffer> copy_i420_buffer(const I420Buffer& buffer);
// Y 0, U and V 128 everywhere.
std::unique_ptr<I420Buffer> new_i420_buffer(int32_t width, int32_t height, int32_t stride_y, int32_t stride_u,
                                            int32_t stride_v);
std::unique_ptr<I420Buffer> new_i420_buffer_unfilled(int32_t width, int32_t height, int32_t stride_y,
                                                     int32_t stride_u, int32_t stride_v);
// An NV12 buffer whose pixels are not set (captured pictures are written into it).
std::unique_ptr<NV12Buffer> new_nv12_buffer(int32_t width, int32_t height, int32_t stride_y, int32_t stride_uv);

}  // namespace livekit_ffi
