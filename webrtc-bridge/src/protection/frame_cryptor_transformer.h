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
// library's thread for PBKDF2. The sink is called with the frame lock held and neither the sink
// lock nor the state lock: the sink the frame lock keeps (see Lookups) stays alive through the
// call without a reference of the frame's own, so a sink must not hand frames back to this
// transformer (the library's sinks post them on). State changes reach the observer on the
// signaling thread.
//
// A frame costs little beside its AES: what the last frame looked up (its sink, the key
// handler and key set, the unencrypted-frame marker) is kept under the frame lock until the
// sinks or the key provider say they changed, so a frame takes no lock of theirs.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include <api/frame_transformer_interface.h>
#include <api/scoped_refptr.h>
#include <api/task_queue/task_queue_base.h>

#include "protection/frame_details.h"
#include "protection/frame_format.h"
#include "protection/frame_sealing.h"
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
  // `sink` is the one lookups_ keeps: good while the frame lock is held, which it is until the
  // frame is handed on.
  struct Snapshot {
    bool enabled;
    int key_index;
    TransformedFrameCallback* sink;
  };
  // What the last frame looked up, and the generations it was looked up at.
  struct Lookups {
    uint64_t sinks_generation = 0;
    bool sink_known = false;
    uint32_t sink_ssrc = 0;
    rtc::scoped_refptr<TransformedFrameCallback> sink;

    uint64_t provider_generation = 0;
    bool handler_known = false;
    std::shared_ptr<ParticipantKeyHandler> handler;
    std::vector<uint8_t> magic;

    uint64_t handler_generation = 0;
    bool key_set_known = false;
    int key_index = 0;
    ParticipantKeyHandler::KeySetPtr key_set;
    // key_set's key schedule for sealing and for opening, this transformer's own: no lock of
    // the key set's per frame. Freed (wiped) when key_set changes.
    std::unique_ptr<AesGcmContext> contexts[2];

    // The send counter of the last SSRC sealed for (an entry of send_counts_).
    uint32_t count_ssrc = 0;
    uint32_t* count = nullptr;

    // A frame class found not to tell its own codec: its frames skip the cast that asks.
    const std::type_info* plain_frame_type = nullptr;
    uint64_t codecs_generation = 0;
    bool codec_known = false;
    uint8_t codec_payload_type = 0;
    FrameCodec codec = FrameCodec::kUnknown;
  };
  // A frame handled: to hand to `sink` before the frame lock is let go, dropped (no frame), or
  // for the worker to handle again.
  struct Handled {
    TransformedFrameCallback* sink = nullptr;
    std::unique_ptr<TransformableFrameInterface> frame;
    bool to_worker = false;
  };
  static Handled HandOn(const Snapshot& snapshot, std::unique_ptr<TransformableFrameInterface> frame) {
    return {snapshot.sink, std::move(frame)};
  }
  Snapshot TakeSnapshot(const TransformableFrameInterface& frame);
  // The handler of the participant (null when none) and the marker, as the provider has them.
  const std::shared_ptr<ParticipantKeyHandler>& Handler();
  const std::vector<uint8_t>& MagicBytes();
  // The handler's key set at `key_index`, or null.
  const ParticipantKeyHandler::KeySetPtr& KeySetAt(int key_index);
  void SetKeptKeySet(ParticipantKeyHandler::KeySetPtr key_set);
  // The key to seal or open with: the kept key set's, through this transformer's own context.
  FrameKey KeyOf(const ParticipantKeyHandler::KeySet& keys, CryptoDirection direction);
  // The IV counter of `ssrc`, started at a random multiple of 65535 on first use.
  uint32_t& SendCount(uint32_t ssrc);
  Handled Handle(std::unique_ptr<TransformableFrameInterface> frame, bool on_worker);
  void HandleQueued(std::unique_ptr<TransformableFrameInterface> frame);
  static void Deliver(Handled&& handled);
  Handled EncryptFrame(std::unique_ptr<TransformableFrameInterface> frame);
  Handled DecryptFrame(std::unique_ptr<TransformableFrameInterface> frame, bool on_worker);
  void SinksChanged();  // with sink_mutex_ held
  void SetEncryptionState(FrameCryptionState state);
  void SetDecryptionState(FrameCryptionState state);
  void ReportState(FrameCryptionState state);
  size_t IvSize() const { return algorithm_ == 0 ? 12 : 0; }
  FrameCodec CodecOf(const TransformableFrameInterface& frame);
  bool IsKeyFrame(const TransformableFrameInterface& frame) const;

  TaskQueueBase* const signaling_thread_;
  const std::string participant_id_;
  const FrameMediaType media_type_;
  const int algorithm_;
  const std::shared_ptr<KeyProvider> key_provider_;
  const std::shared_ptr<livekit_ffi::PayloadCodecTable> codecs_;

  // Each read on its own by every frame; a change applies from the next frame handled.
  std::atomic<bool> enabled_{false};
  std::atomic<int> key_index_{0};

  mutable std::mutex state_mutex_;
  std::shared_ptr<FrameCryptorTransformerObserver> observer_;

  mutable std::mutex sink_mutex_;
  rtc::scoped_refptr<TransformedFrameCallback> sink_;
  std::unordered_map<uint32_t, rtc::scoped_refptr<TransformedFrameCallback>> ssrc_sinks_;
  // Whether any sink is registered, and a count of the sinks' changes; both written under
  // sink_mutex_.
  std::atomic<bool> has_sinks_{false};
  std::atomic<uint64_t> sinks_generation_{0};

  // Held while a frame is handled and handed on, on whichever thread.
  std::mutex crypt_mutex_;
  // Frames handed to the worker and not yet delivered; while any is, later frames queue too,
  // without the frame lock. Raised before the frame is posted, lowered once it is delivered.
  std::atomic<int> queued_{0};
  std::unordered_map<uint32_t, uint32_t> send_counts_;
  // The sealed or opened frame before the frame takes a copy: kept from frame to frame.
  std::vector<uint8_t> buffer_;
  std::vector<uint8_t> unescape_buffer_;  // a received frame with its emulation prevention undone
  Lookups lookups_;
  FrameCryptionState last_encryption_state_ = FrameCryptionState::kNew;
  FrameCryptionState last_decryption_state_ = FrameCryptionState::kNew;

  // Last member: made after, and stopped before, everything its tasks use.
  std::unique_ptr<SerialWorker> worker_;
};

}  // namespace webrtc
