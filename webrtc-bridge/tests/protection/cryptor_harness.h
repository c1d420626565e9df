/*
 * Turns the transformer's callbacks into plain return values. A Cryptor wires one transformer to a
 * sink and a StateLog, and Run sends a frame followed by an empty marker, then reads the sink to
 * tell an opened or sealed frame from a dropped one. States may arrive on another thread, so tests
 * call WaitFor before they read them. The helpers at the end share the defaults "alice" and SSRC
 * 1111 with Cryptor, so that frames, keys and sinks find each other.
 */
#pragma once
// A frame cryptor transformer with a sink and a state log, driven frame by frame.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <api/make_ref_counted.h>
#include <rtc_base/logging.h>

#include "protection/frame_cryptor_transformer.h"
#include "test_frames.h"

namespace protection_test {

using webrtc::FrameCryptionState;
using Dir = webrtc::TransformableFrameInterface::Direction;

// The three vectors grow together under one lock, so equal positions describe the same event. The
// getters return copies, which stay valid while more states arrive.
class StateLog : public webrtc::FrameCryptorTransformerObserver {
 public:
  void StateChanged(const std::string& participant_id, FrameCryptionState state) override {
    std::lock_guard lock(mutex_);
    states_.push_back(state);
    ids_.push_back(participant_id);
    threads_.push_back(std::this_thread::get_id());
    changed_.notify_all();
  }
  std::vector<FrameCryptionState> states() {
    std::lock_guard lock(mutex_);
    return states_;
  }
  // The count is the total since construction, not the number of new states. States that came
  // before the call satisfy it at once, and false means two seconds passed without enough of them.
  bool WaitFor(size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(2), [&] { return states_.size() >= count; });
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<FrameCryptionState> states_;
  std::vector<std::string> ids_;
  std::vector<std::thread::id> threads_;
};

// Collects log lines of the library's log.
class LogCapture : public rtc::LogSink {
 public:
  // The log keeps a pointer to this object until the destructor removes it, so a capture only sees
  // lines written during its own lifetime.
  LogCapture() { rtc::LogMessage::AddLogToStream(this, rtc::LS_VERBOSE); }
  ~LogCapture() override { rtc::LogMessage::RemoveLogToStream(this); }
  void OnLogMessage(const std::string& message) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(message);
  }
  size_t Count(std::string_view needle) {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    // Adds 1 for each line that contains the text, however often it occurs within that line.
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }
  std::string All() {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& l : lines_) all += l;
    return all;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

struct Cryptor {
  Cryptor(std::shared_ptr<webrtc::KeyProvider> provider, webrtc::FrameMediaType media, std::string id = "alice",
          webrtc::TaskQueueBase* signaling = nullptr, uint32_t ssrc = 1111)
      : transformer(rtc::make_ref_counted<webrtc::FrameCryptorTransformer>(signaling, id, media, 0, provider)),
        sink(rtc::make_ref_counted<CollectingSink>()),
        log(std::make_shared<StateLog>()),
        media_type(media) {
    // Audio registers one sink without an SSRC, video registers it under one. Video frames should
    // therefore carry the SSRC given to this constructor.
    if (media == webrtc::FrameMediaType::kAudio) transformer->RegisterTransformedFrameCallback(sink);
    else transformer->RegisterTransformedFrameSinkCallback(sink, ssrc);
    transformer->RegisterObserver(log);
    // Enabling comes last, once sink and observer are in place, so no frame is processed before
    // both can hear of it.
    transformer->SetEnabled(true);
  }

  // Hands a frame in and returns what reaches the sink, or nothing when the frame is dropped.
  std::optional<Bytes> Run(std::unique_ptr<webrtc::TransformableFrameInterface> frame) {
    // Direction and SSRC are read before the frame is moved away. The marker needs the same values
    // to take the same path and arrive behind it.
    const auto direction = frame->GetDirection();
    const uint32_t ssrc = frame->GetSsrc();
    transformer->Transform(std::move(frame));
    // An empty frame passes unchanged and marks that everything before it was handled.
    std::unique_ptr<webrtc::TransformableFrameInterface> marker;
    if (media_type == webrtc::FrameMediaType::kAudio) marker = std::make_unique<FakeAudioFrame>(Bytes{}, direction, ssrc);
    else marker = std::make_unique<FakeVideoFrame>(Bytes{}, direction, "", false, ssrc);
    transformer->Transform(std::move(marker));
    auto first = sink->Next();
    if (!first) return std::nullopt;
    // An empty frame coming out first is the marker, which means the real one was dropped. Run
    // therefore cannot be used with an empty input, since its result would look like a drop.
    if (first->GetData().empty()) return std::nullopt;
    // The marker has to be taken out here, or the next Run would read it first and report a drop.
    auto end = sink->Next();
    EXPECT_TRUE(end && end->GetData().empty());
    return DataOf(*first);
  }

  rtc::scoped_refptr<webrtc::FrameCryptorTransformer> transformer;
  rtc::scoped_refptr<CollectingSink> sink;
  std::shared_ptr<StateLog> log;
  webrtc::FrameMediaType media_type;
};

// With a window of 10, a receiver still opens frames from a sender that is ten ratchet steps
// ahead, but not eleven. A ring of 256 covers every value of the one-byte key index in a frame.
inline webrtc::KeyProviderSettings DefaultSettings() {
  webrtc::KeyProviderSettings s;
  s.ratchet_salt = Bytes{'Q', 'z', 'W', 'v', 'R', 't', 'P', 'm', 'X', 'n', 'B', 'c', 'D', 's', 'H', 'g', 'J', 'y', 'L', 'u'};
  s.ratchet_window = 10;
  s.failure_tolerance = -1;
  s.key_ring_size = 256;
  s.key_derivation = 1;
  return s;
}

// The key is filed under one participant id and index only. A Cryptor built with another id finds
// no key unless the settings turn on the shared key mode.
inline std::shared_ptr<webrtc::DefaultKeyProviderImpl> ProviderWithKey(const Bytes& key, int index = 0,
                                                                       webrtc::KeyProviderSettings s = DefaultSettings(),
                                                                       const std::string& id = "alice") {
  auto provider = std::make_shared<webrtc::DefaultKeyProviderImpl>(std::move(s));
  provider->StoreParticipantKey(id, index, key);
  return provider;
}

inline std::unique_ptr<FakeVideoFrame> Video(Bytes data, Dir dir, std::string mime, bool key = false,
                                              uint32_t ts = 1000) {
  return std::make_unique<FakeVideoFrame>(std::move(data), dir, std::move(mime), key, 1111, ts);
}

}  // namespace protection_test
