#pragma once
// Encrypts every encoded frame a sender sends and decrypts every frame a receiver receives, in
// the encrypted-frame format (see frame_format.h), with one participant's keys.
//
// Threads: Transform and the sink registrations run on WebRTC's threads. A frame is encrypted or
// decrypted on the thread that hands it in, under the transformer's frame lock, which also
// guards the per-SSRC IV counters and the last states: a hop to another thread per frame costs
// more than sealing an audio frame. What may take long goes to the transformer's own worker
// thread ("FrameCryptorTransformer"): a received frame that needs a ratchet search (key
// derivations), and every frame behind it until the worker has delivered it, so one transformer
// still hands its frames on one at a time in arrival order, and no frame waits on the
// library's thread for PBKDF2. The sink is called with no lock held. State changes reach the
// observer on the signaling thread.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <api/frame_transformer_interface.h>
#include <api/scoped_refptr.h>
#include <api/task_queue/task_queue_base.h>

#include "protection/frame_details.h"
#include "protection/frame_format.h"
#include "protection/key_provider.h"
#include "protection/serial_worker.h"

namespace webrtc {

class FrameCryptorTransformerObserver {
 public:
  virtual ~FrameCryptorTransformerObserver() = default;
  virtual void StateChanged(const std::string& participant_id, FrameCryptionState state) = 0;
};

class FrameCryptorTransformer : public FrameTransformerInterface {
 public:
  // `signaling_thread` receives the state reports; `codecs` (may be null) names the codec of
  // frames that do not say it themselves.
  FrameCryptorTransformer(TaskQueueBase* signaling_thread, std::string participant_id,
                          FrameMediaType media_type, int algorithm,
                          std::shared_ptr<KeyProvider> key_provider,
                          std::shared_ptr<livekit_ffi::PayloadCodecTable> codecs = nullptr);

  void Transform(std::unique_ptr<TransformableFrameInterface> frame) override;
  void RegisterTransformedFrameCallback(rtc::scoped_refptr<TransformedFrameCallback> sink) override;
  void RegisterTransformedFrameSinkCallback(rtc::scoped_refptr<TransformedFrameCallback> sink,
                                            uint32_t ssrc) override;
  void UnregisterTransformedFrameCallback() override;
  void UnregisterTransformedFrameSinkCallback(uint32_t ssrc) override;

  void RegisterObserver(std::shared_ptr<FrameCryptorTransformerObserver> observer);
  void UnregisterObserver();
  void SetKeyIndex(int index);
  int key_index() const;
  void SetEnabled(bool enabled);
  bool enabled() const;
  std::string participant_id() const { return participant_id_; }
  FrameMediaType media_type() const { return media_type_; }

 protected:
  ~FrameCryptorTransformer() override;

 private:
  struct Snapshot {
    bool enabled;
    int key_index;
    rtc::scoped_refptr<TransformedFrameCallback> sink;
  };
  // A frame handled: to hand to `sink`, dropped (no frame), or for the worker to handle again.
  struct Handled {
    rtc::scoped_refptr<TransformedFrameCallback> sink;
    std::unique_ptr<TransformableFrameInterface> frame;
    bool to_worker = false;
  };
  Snapshot TakeSnapshot(const TransformableFrameInterface& frame) const;
  Handled Handle(std::unique_ptr<TransformableFrameInterface> frame, bool on_worker);
  void HandleQueued(std::unique_ptr<TransformableFrameInterface> frame);
  static void Deliver(Handled handled);
  Handled EncryptFrame(std::unique_ptr<TransformableFrameInterface> frame);
  Handled DecryptFrame(std::unique_ptr<TransformableFrameInterface> frame, bool on_worker);
  void SetEncryptionState(FrameCryptionState state);
  void SetDecryptionState(FrameCryptionState state);
  void ReportState(FrameCryptionState state);
  size_t IvSize() const { return algorithm_ == 0 ? 12 : 0; }
  FrameCodec CodecOf(const TransformableFrameInterface& frame) const;
  bool IsKeyFrame(const TransformableFrameInterface& frame) const;

  TaskQueueBase* const signaling_thread_;
  const std::string participant_id_;
  const FrameMediaType media_type_;
  const int algorithm_;
  const std::shared_ptr<KeyProvider> key_provider_;
  const std::shared_ptr<livekit_ffi::PayloadCodecTable> codecs_;

  mutable std::mutex state_mutex_;
  bool enabled_ = false;
  int key_index_ = 0;
  std::shared_ptr<FrameCryptorTransformerObserver> observer_;

  mutable std::mutex sink_mutex_;
  rtc::scoped_refptr<TransformedFrameCallback> sink_;
  std::unordered_map<uint32_t, rtc::scoped_refptr<TransformedFrameCallback>> ssrc_sinks_;

  // Held while a frame is handled, on whichever thread.
  std::mutex crypt_mutex_;
  // Frames handed to the worker and not yet delivered; while any is, later frames queue too.
  int queued_ = 0;
  std::unordered_map<uint32_t, uint32_t> send_counts_;
  // The sealed or opened frame before the frame takes a copy: kept from frame to frame.
  std::vector<uint8_t> buffer_;
  std::vector<uint8_t> unescape_buffer_;  // a received frame with its emulation prevention undone
  FrameCryptionState last_encryption_state_ = FrameCryptionState::kNew;
  FrameCryptionState last_decryption_state_ = FrameCryptionState::kNew;

  // Last member: made after, and stopped before, everything its tasks use.
  std::unique_ptr<SerialWorker> worker_;
};

}  // namespace webrtc
