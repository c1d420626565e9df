#pragma once
// What every library-side object stands on: the library's SSL set-up (first runtime up, last
// runtime down), the three threads "network_thread", "worker_thread" and "signaling_thread", and
// the cache that gives each library track exactly one bridge wrapper.
#include <api/media_stream_interface.h>
#include <api/scoped_refptr.h>
#include <rtc_base/thread.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace livekit_ffi {

class MediaStreamTrack;

class RtcRuntime : public std::enable_shared_from_this<RtcRuntime> {
 public:
  static std::shared_ptr<RtcRuntime> create();
  ~RtcRuntime();
  RtcRuntime(const RtcRuntime&) = delete;
  RtcRuntime& operator=(const RtcRuntime&) = delete;

  rtc::Thread* network_thread() const { return network_thread_.get(); }
  rtc::Thread* worker_thread() const { return worker_thread_.get(); }
  rtc::Thread* signaling_thread() const { return signaling_thread_.get(); }

  // The one wrapper of `track`: a VideoTrack for kind "video", else an AudioTrack. Thread-safe;
  // two lookups of one track give one wrapper while it lives.
  std::shared_ptr<MediaStreamTrack> get_or_create_media_stream_track(
      rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track);

  // Live entries of the track cache (tests).
  size_t track_cache_size() const;

  // Runtimes alive in this process (tests).
  static int live_runtimes();

 private:
  RtcRuntime();

  std::unique_ptr<rtc::Thread> network_thread_;
  std::unique_ptr<rtc::Thread> worker_thread_;
  std::unique_ptr<rtc::Thread> signaling_thread_;
  mutable std::mutex cache_mutex_;
  std::vector<std::weak_ptr<MediaStreamTrack>> track_cache_;
};

// A random version-4 UUID, lower case, 8-4-4-4-12, from the library's cryptographic source.
std::string create_random_uuid();

}  // namespace livekit_ffi
