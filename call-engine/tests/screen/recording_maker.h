// Catches the access units a share hands to its video source, in place of the pass-through
// encoder's buffer maker.
#pragma once

#include <api/video/i420_buffer.h>
#include <livekit_ffi/pre_encoded_frames.h>

#include <mutex>
#include <vector>

namespace zorv_call::video::testing {

// Records what the encoder side would have been given: make copies each unit's bytes under the
// mutex and returns a 2 x 2 buffer in its place, while take and count let the test thread read
// along. One maker serves the whole process, so tests get it through install.
struct RecordedUnit {
  int32_t width, height;
  uint32_t codec, frame_type;
  std::vector<uint8_t> bytes;
};

class RecordingMaker final : public livekit_ffi::PreEncodedBufferMaker {
 public:
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> make(livekit_ffi::PreEncodedFrameArgs args, uint64_t*) override {
    std::lock_guard lock(mutex_);
    units_.push_back({args.width, args.height, args.codec, args.frame_type,
                      std::vector<uint8_t>(args.data->data(), args.data->data() + args.data->size())});
    return webrtc::I420Buffer::Create(2, 2);
  }
  bool is_pre_encoded(const webrtc::VideoFrameBuffer&) const override { return false; }

  std::vector<RecordedUnit> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(units_, {});
  }
  size_t count() {
    std::lock_guard lock(mutex_);
    return units_.size();
  }

  static std::shared_ptr<RecordingMaker> install() {
    static auto maker = [] {
      auto m = std::make_shared<RecordingMaker>();
      livekit_ffi::set_pre_encoded_buffer_maker(m);
      return m;
    }();
    // The maker is created and registered once; later calls only empty it, so units from an
    // earlier test are not counted.
    maker->take();
    return maker;
  }

 private:
  std::mutex mutex_;
  std::vector<RecordedUnit> units_;
};

}  // namespace zorv_call::video::testing
