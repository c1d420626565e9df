#include "protection/frame_cryptor_transformer.h"

#include <algorithm>

#include <rtc_base/logging.h>

#include "protection/crypto.h"
#include "protection/frame_sealing.h"
#include "protection/ratchet.h"

namespace webrtc {
namespace {

std::string Hex(std::span<const uint8_t> bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Only VP8's clear header depends on the key frame flag, whose lookup is a dynamic cast.
bool KeyFrameMatters(FrameCodec codec) { return codec == FrameCodec::kVP8; }

}  // namespace

FrameCryptorTransformer::FrameCryptorTransformer(TaskQueueBase* signaling_thread,
                                                 std::string participant_id,
                                                 FrameMediaType media_type, int algorithm,
                                                 std::shared_ptr<KeyProvider> key_provider,
                                                 std::shared_ptr<livekit_ffi::PayloadCodecTable> codecs)
    : signaling_thread_(signaling_thread),
      participant_id_(std::move(participant_id)),
      media_type_(media_type),
      algorithm_(algorithm),
      key_provider_(std::move(key_provider)),
      codecs_(std::move(codecs)),
      worker_(std::make_unique<SerialWorker>("FrameCryptorTransformer")) {}

FrameCryptorTransformer::~FrameCryptorTransformer() { worker_.reset(); }

void FrameCryptorTransformer::Transform(std::unique_ptr<TransformableFrameInterface> frame) {
  {
    std::lock_guard lock(sink_mutex_);
    if (!sink_ && ssrc_sinks_.empty()) {
      RTC_LOG(LS_WARNING) << "FrameCryptorTransformer::Transform sink_callback_ is NULL";
      return;
    }
  }
  const auto direction = frame->GetDirection();
  if (direction != TransformableFrameInterface::Direction::kSender &&
      direction != TransformableFrameInterface::Direction::kReceiver) {
    RTC_LOG(LS_WARNING) << "FrameCryptorTransformer::Transform() kUnknown";
    return;
  }
  Handled handled;
  bool queue = false;
  {
    std::lock_guard lock(crypt_mutex_);
    queue = queued_ > 0;
    if (!queue) {
      handled = Handle(std::move(frame), false);
      queue = handled.to_worker;
      if (queue) frame = std::move(handled.frame);
    }
    if (queue) ++queued_;
  }
  if (queue) {
    // Behind a frame the worker holds, so that frames still reach the sink in arrival order.
    worker_->Post([this, f = std::move(frame)]() mutable { HandleQueued(std::move(f)); });
    return;
  }
  Deliver(std::move(handled));
}

FrameCryptorTransformer::Handled FrameCryptorTransformer::Handle(std::unique_ptr<TransformableFrameInterface> frame,
                                                                 bool on_worker) {
  if (frame->GetDirection() == TransformableFrameInterface::Direction::kSender) return EncryptFrame(std::move(frame));
  return DecryptFrame(std::move(frame), on_worker);
}

void FrameCryptorTransformer::HandleQueued(std::unique_ptr<TransformableFrameInterface> frame) {
  Handled handled;
  {
    std::lock_guard lock(crypt_mutex_);
    handled = Handle(std::move(frame), true);
  }
  Deliver(std::move(handled));
  // Counted down only once the frame is delivered: a frame arriving meanwhile queues behind it.
  std::lock_guard lock(crypt_mutex_);
  --queued_;
}

void FrameCryptorTransformer::Deliver(Handled handled) {
  if (handled.sink && handled.frame) handled.sink->OnTransformedFrame(std::move(handled.frame));
}

void FrameCryptorTransformer::RegisterTransformedFrameCallback(
    rtc::scoped_refptr<TransformedFrameCallback> sink) {
  std::lock_guard lock(sink_mutex_);
  sink_ = std::move(sink);
}

void FrameCryptorTransformer::RegisterTransformedFrameSinkCallback(
    rtc::scoped_refptr<TransformedFrameCallback> sink, uint32_t ssrc) {
  std::lock_guard lock(sink_mutex_);
  ssrc_sinks_[ssrc] = std::move(sink);
}

void FrameCryptorTransformer::UnregisterTransformedFrameCallback() {
  std::lock_guard lock(sink_mutex_);
  sink_ = nullptr;
}

void FrameCryptorTransformer::UnregisterTransformedFrameSinkCallback(uint32_t ssrc) {
  std::lock_guard lock(sink_mutex_);
  ssrc_sinks_.erase(ssrc);
}

void FrameCryptorTransformer::RegisterObserver(std::shared_ptr<FrameCryptorTransformerObserver> observer) {
  std::lock_guard lock(state_mutex_);
  observer_ = std::move(observer);
}

void FrameCryptorTransformer::UnregisterObserver() {
  std::lock_guard lock(state_mutex_);
  observer_ = nullptr;
}

void FrameCryptorTransformer::SetKeyIndex(int index) {
  std::lock_guard lock(state_mutex_);
  key_index_ = index;
}

int FrameCryptorTransformer::key_index() const {
  std::lock_guard lock(state_mutex_);
  return key_index_;
}

void FrameCryptorTransformer::SetEnabled(bool enabled) {
  std::lock_guard lock(state_mutex_);
  enabled_ = enabled;
}

bool FrameCryptorTransformer::enabled() const {
  std::lock_guard lock(state_mutex_);
  return enabled_;
}

FrameCryptorTransformer::Snapshot FrameCryptorTransformer::TakeSnapshot(
    const TransformableFrameInterface& frame) const {
  Snapshot snapshot{};
  {
    std::lock_guard lock(state_mutex_);
    snapshot.enabled = enabled_;
    snapshot.key_index = key_index_;
  }
  std::lock_guard lock(sink_mutex_);
  if (media_type_ == FrameMediaType::kAudio) {
    snapshot.sink = sink_;
  } else {
    auto it = ssrc_sinks_.find(frame.GetSsrc());
    if (it != ssrc_sinks_.end()) snapshot.sink = it->second;
  }
  return snapshot;
}

FrameCodec FrameCryptorTransformer::CodecOf(const TransformableFrameInterface& frame) const {
  if (media_type_ != FrameMediaType::kVideo) return FrameCodec::kUnknown;
  return livekit_ffi::CodecFromMimeType(livekit_ffi::FrameMimeType(frame, codecs_.get()));
}

bool FrameCryptorTransformer::IsKeyFrame(const TransformableFrameInterface& frame) const {
  const auto* video = dynamic_cast<const TransformableVideoFrameInterface*>(&frame);
  return video != nullptr && video->IsKeyFrame();
}

FrameCryptorTransformer::Handled FrameCryptorTransformer::EncryptFrame(std::unique_ptr<TransformableFrameInterface> frame) {
  const Snapshot snapshot = TakeSnapshot(*frame);
  if (!snapshot.sink) {
    RTC_LOG(LS_WARNING) << "FrameCryptorTransformer::encryptFrame() sink_callback is NULL";
    SetEncryptionState(FrameCryptionState::kInternalError);
    return {};
  }
  const auto data = frame->GetData();
  if (data.empty()) {
    RTC_LOG(LS_WARNING) << "FrameCryptorTransformer::encryptFrame() empty frame";
    if (key_provider_->Options().discard_when_not_ready) return {};
    return {snapshot.sink, std::move(frame)};
  }
  if (!snapshot.enabled) {
    return {snapshot.sink, std::move(frame)};
  }
  auto handler = key_provider_->CryptorHandlerFor(participant_id_);
  auto key_set = handler ? handler->KeySetAt(snapshot.key_index) : nullptr;
  if (!key_set) {
    RTC_LOG(LS_INFO) << "FrameCryptorTransformer::encryptFrame() no keys, or key_index["
                     << snapshot.key_index << "] out of range for participant " << participant_id_;
    SetEncryptionState(FrameCryptionState::kMissingKey);
    return {};
  }
  const FrameCodec codec = CodecOf(*frame);
  if (codec == FrameCodec::kUnknown && media_type_ == FrameMediaType::kVideo &&
      (codecs_ != nullptr || StartsWithStartCode(std::span<const uint8_t>(data.data(), data.size())))) {
    // A frame whose payload type the codec table does not know yet (the first frames after a
    // (re)negotiation) would be sealed without its codec's clear header, which a receiver that
    // knows the codec cannot open; an H.264/H.265 access unit would also lose its emulation
    // prevention and could be split inside the ciphertext. It waits for the codec: dropped, and
    // the next key frame request recovers the stream.
    RTC_LOG(LS_INFO) << "FrameCryptorTransformer::encryptFrame() codec of payload type "
                     << frame->GetPayloadType() << " not known yet, frame dropped";
    return {};
  }
  const size_t header_size = UnencryptedByteCount(media_type_, codec, KeyFrameMatters(codec) && IsKeyFrame(*frame),
                                                  std::span<const uint8_t>(data.data(), data.size()));
  if (header_size > data.size()) {
    RTC_LOG(LS_WARNING) << "FrameCryptorTransformer::encryptFrame() frame shorter than its header";
    SetEncryptionState(FrameCryptionState::kEncryptionFailed);
    return {};
  }
  const uint32_t ssrc = frame->GetSsrc();
  auto [count, inserted] = send_counts_.try_emplace(ssrc, 0u);
  if (inserted) {
    uint32_t seed = 0;
    while (seed == 0) seed = RandomU32();
    count->second = seed * 65535u;
  }
  const auto iv = MakeFrameIv(ssrc, frame->GetTimestamp(), count->second);
  count->second += 1;

  // The key set's own contexts: its key schedule is made once, not per frame.
  const FrameKey key{algorithm_, key_set->encryption_key, &key_set->contexts};
  auto out = SealFrameInto(key, std::span<const uint8_t>(data.data(), data.size()), header_size, iv,
                           static_cast<uint8_t>(snapshot.key_index), NeedsEmulationPrevention(media_type_, codec),
                           buffer_);
  if (!out) {
    SetEncryptionState(FrameCryptionState::kEncryptionFailed);
    RTC_LOG(LS_WARNING) << "FrameCryptorTransformer::encryptFrame() failed";
    return {};
  }
  frame->SetData(rtc::ArrayView<const uint8_t>(out->data(), out->size()));
  SetEncryptionState(FrameCryptionState::kOk);
  return {snapshot.sink, std::move(frame)};
}

FrameCryptorTransformer::Handled FrameCryptorTransformer::DecryptFrame(std::unique_ptr<TransformableFrameInterface> frame,
                                                                bool on_worker) {
  const Snapshot snapshot = TakeSnapshot(*frame);
  if (!snapshot.sink) {
    RTC_LOG(LS_WARNING) << "FrameCryptorTransformer::decryptFrame() sink_callback is NULL";
    SetDecryptionState(FrameCryptionState::kInternalError);
    return {};
  }
  auto data = frame->GetData();
  if (data.empty()) {
    RTC_LOG(LS_WARNING) << "FrameCryptorTransformer::decryptFrame() empty frame";
    if (key_provider_->Options().discard_when_not_ready) return {};
    return {snapshot.sink, std::move(frame)};
  }
  if (!snapshot.enabled) {
    return {snapshot.sink, std::move(frame)};
  }
  const std::span<const uint8_t> received(data.data(), data.size());
  const std::vector<uint8_t> magic = key_provider_->MagicBytes();
  if (!magic.empty() && received.size() >= magic.size() &&
      std::equal(magic.begin(), magic.end(), received.end() - static_cast<ptrdiff_t>(magic.size()))) {
    RTC_LOG(LS_INFO) << "FrameCryptorTransformer::uncrypted_magic_bytes( tmp "
                     << Hex(received.last(magic.size())) << ", magic bytes " << Hex(magic) << ")";
    const std::vector<uint8_t> stripped(received.begin(), received.end() - static_cast<ptrdiff_t>(magic.size()));
    frame->SetData(stripped);
    return {snapshot.sink, std::move(frame)};
  }
  if (received.size() < kFrameTrailerSize) {
    RTC_LOG(LS_WARNING) << "FrameCryptorTransformer::decryptFrame() frame too short";
    SetDecryptionState(FrameCryptionState::kDecryptionFailed);
    return {};
  }
  const FrameCodec codec = CodecOf(*frame);
  if (codec == FrameCodec::kUnknown && media_type_ == FrameMediaType::kVideo && codecs_ != nullptr) {
    // The codec decides how many bytes the sender left in the clear; until the table knows this
    // payload type the frame cannot be opened, and failing it would report a wrong key.
    RTC_LOG(LS_INFO) << "FrameCryptorTransformer::decryptFrame() codec of payload type " << frame->GetPayloadType()
                     << " not known yet, frame dropped";
    return {};
  }
  const size_t header_size = UnencryptedByteCount(media_type_, codec, KeyFrameMatters(codec) && IsKeyFrame(*frame), received);
  const size_t iv_size = received[received.size() - 2];
  const int key_index = received[received.size() - 1];
  if (iv_size != IvSize()) {
    RTC_LOG(LS_WARNING) << "FrameCryptorTransformer::decryptFrame() ivLength[" << iv_size
                        << "] != getIvSize()[" << IvSize() << "]";
    SetDecryptionState(FrameCryptionState::kDecryptionFailed);
    return {};
  }
  auto handler = key_provider_->CryptorHandlerFor(participant_id_);
  // The index is checked against the ring as made: a configured size of 0 or less means 16 slots.
  auto key_set = handler && key_index < handler->ring_size() ? handler->KeySetAt(key_index) : nullptr;
  if (!key_set) {
    RTC_LOG(LS_INFO) << "FrameCryptorTransformer::decryptFrame() no keys, or key_index[" << key_index
                     << "] out of range for participant " << participant_id_;
    SetDecryptionState(FrameCryptionState::kMissingKey);
    return {};
  }
  if (last_decryption_state_ == FrameCryptionState::kDecryptionFailed && !handler->HasValidKey()) {
    return {};  // skipped until a new key is filed
  }
  auto parts = SplitReceivedFrame(received, header_size, iv_size, NeedsEmulationPrevention(media_type_, codec),
                                  &unescape_buffer_);
  if (!parts) {
    RTC_LOG(LS_WARNING) << "FrameCryptorTransformer::decryptFrame() frame too short";
    SetDecryptionState(FrameCryptionState::kDecryptionFailed);
    return {};
  }
  std::optional<std::span<const uint8_t>> opened =
      OpenFrameInto(FrameKey{algorithm_, key_set->encryption_key, &key_set->contexts}, *parts, buffer_);
  std::optional<std::vector<uint8_t>> ratcheted;
  if (!opened) {
    const int window = key_provider_->Options().ratchet_window;
    // A ratchet search derives keys, with PBKDF2 100000 iterations each: never on the library's
    // thread. The frame is handled again from the start on the worker, which nothing before
    // this point has changed.
    if (window >= 1 && !on_worker) return {nullptr, std::move(frame), true};
    RTC_LOG(LS_WARNING) << "FrameCryptorTransformer::decryptFrame() failed";
    auto try_decrypt = [&](const ParticipantKeyHandler::KeySet& keys) {
      return OpenFrame(algorithm_, keys.encryption_key, *parts);
    };
    ratcheted = DecryptWithRatchet(*handler, key_set, key_index, window, try_decrypt,
                                   "FrameCryptorTransformer::decryptFrame() ratcheted to key_index=");
    if (ratcheted) {
      opened = *ratcheted;
      SetDecryptionState(FrameCryptionState::kKeyRatcheted);
    }
  }
  if (!opened) {
    if (handler->NoteDecryptionFailure()) SetDecryptionState(FrameCryptionState::kDecryptionFailed);
    return {};
  }
  frame->SetData(rtc::ArrayView<const uint8_t>(opened->data(), opened->size()));
  SetDecryptionState(FrameCryptionState::kOk);
  return {snapshot.sink, std::move(frame)};
}

void FrameCryptorTransformer::SetEncryptionState(FrameCryptionState state) {
  if (state == last_encryption_state_) return;
  last_encryption_state_ = state;
  ReportState(state);
}

void FrameCryptorTransformer::SetDecryptionState(FrameCryptionState state) {
  if (state == last_decryption_state_) return;
  last_decryption_state_ = state;
  ReportState(state);
}

void FrameCryptorTransformer::ReportState(FrameCryptionState state) {
  std::shared_ptr<FrameCryptorTransformerObserver> observer;
  {
    std::lock_guard lock(state_mutex_);
    observer = observer_;
  }
  if (!observer) return;
  auto report = [observer, id = participant_id_, state] { observer->StateChanged(id, state); };
  if (signaling_thread_ != nullptr) {
    signaling_thread_->PostTask(std::move(report));
  } else {
    report();
  }
}

}  // namespace webrtc
