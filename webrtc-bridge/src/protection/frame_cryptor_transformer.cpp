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
  if (!has_sinks_.load(std::memory_order_acquire)) {
    RTC_LOG(LS_WARNING) << "FrameCryptorTransformer::Transform sink_callback_ is NULL";
    return;
  }
  const auto direction = frame->GetDirection();
  if (direction != TransformableFrameInterface::Direction::kSender &&
      direction != TransformableFrameInterface::Direction::kReceiver) {
    RTC_LOG(LS_WARNING) << "FrameCryptorTransformer::Transform() kUnknown";
    return;
  }
  // While the worker holds frames (it holds the frame lock through a ratchet search), this one
  // queues behind them without taking the lock.
  if (queued_.load(std::memory_order_acquire) == 0) {
    std::unique_lock lock(crypt_mutex_);
    if (queued_.load(std::memory_order_relaxed) == 0) {
      Handled handled = Handle(std::move(frame), false);
      if (!handled.to_worker) {
        Deliver(std::move(handled));
        return;
      }
      frame = std::move(handled.frame);
    }
    queued_.fetch_add(1, std::memory_order_relaxed);
  } else {
    queued_.fetch_add(1, std::memory_order_relaxed);
  }
  // Behind a frame the worker holds, so that frames still reach the sink in arrival order.
  worker_->Post([this, f = std::move(frame)]() mutable { HandleQueued(std::move(f)); });
}

FrameCryptorTransformer::Handled FrameCryptorTransformer::Handle(std::unique_ptr<TransformableFrameInterface> frame,
                                                                 bool on_worker) {
  if (frame->GetDirection() == TransformableFrameInterface::Direction::kSender) return EncryptFrame(std::move(frame));
  return DecryptFrame(std::move(frame), on_worker);
}

void FrameCryptorTransformer::HandleQueued(std::unique_ptr<TransformableFrameInterface> frame) {
  std::lock_guard lock(crypt_mutex_);
  Deliver(Handle(std::move(frame), true));
  // Counted down only once the frame is delivered: a frame arriving meanwhile queues behind it.
  queued_.fetch_sub(1, std::memory_order_release);
}

void FrameCryptorTransformer::Deliver(Handled&& handled) {
  if (handled.sink && handled.frame) handled.sink->OnTransformedFrame(std::move(handled.frame));
}

void FrameCryptorTransformer::RegisterTransformedFrameCallback(
    rtc::scoped_refptr<TransformedFrameCallback> sink) {
  std::lock_guard lock(sink_mutex_);
  sink_ = std::move(sink);
  SinksChanged();
}

void FrameCryptorTransformer::RegisterTransformedFrameSinkCallback(
    rtc::scoped_refptr<TransformedFrameCallback> sink, uint32_t ssrc) {
  std::lock_guard lock(sink_mutex_);
  ssrc_sinks_[ssrc] = std::move(sink);
  SinksChanged();
}

void FrameCryptorTransformer::UnregisterTransformedFrameCallback() {
  std::lock_guard lock(sink_mutex_);
  sink_ = nullptr;
  SinksChanged();
}

void FrameCryptorTransformer::UnregisterTransformedFrameSinkCallback(uint32_t ssrc) {
  std::lock_guard lock(sink_mutex_);
  ssrc_sinks_.erase(ssrc);
  SinksChanged();
}

void FrameCryptorTransformer::SinksChanged() {
  has_sinks_.store(sink_ != nullptr || !ssrc_sinks_.empty(), std::memory_order_release);
  sinks_generation_.fetch_add(1, std::memory_order_release);
}

void FrameCryptorTransformer::RegisterObserver(std::shared_ptr<FrameCryptorTransformerObserver> observer) {
  std::lock_guard lock(state_mutex_);
  observer_ = std::move(observer);
}

void FrameCryptorTransformer::UnregisterObserver() {
  std::lock_guard lock(state_mutex_);
  observer_ = nullptr;
}

void FrameCryptorTransformer::SetKeyIndex(int index) { key_index_.store(index, std::memory_order_relaxed); }

int FrameCryptorTransformer::key_index() const { return key_index_.load(std::memory_order_relaxed); }

void FrameCryptorTransformer::SetEnabled(bool enabled) { enabled_.store(enabled, std::memory_order_relaxed); }

bool FrameCryptorTransformer::enabled() const { return enabled_.load(std::memory_order_relaxed); }

FrameCryptorTransformer::Snapshot FrameCryptorTransformer::TakeSnapshot(const TransformableFrameInterface& frame) {
  Snapshot snapshot{enabled_.load(std::memory_order_relaxed), key_index_.load(std::memory_order_relaxed), nullptr};
  const uint32_t ssrc = media_type_ == FrameMediaType::kAudio ? 0 : frame.GetSsrc();
  const uint64_t generation = sinks_generation_.load(std::memory_order_acquire);
  auto& kept = lookups_;
  if (!kept.sink_known || kept.sinks_generation != generation || kept.sink_ssrc != ssrc) {
    std::lock_guard lock(sink_mutex_);
    if (media_type_ == FrameMediaType::kAudio) {
      kept.sink = sink_;
    } else {
      auto it = ssrc_sinks_.find(ssrc);
      kept.sink = it != ssrc_sinks_.end() ? it->second : nullptr;
    }
    kept.sinks_generation = generation;
    kept.sink_ssrc = ssrc;
    kept.sink_known = true;
  }
  snapshot.sink = kept.sink.get();
  return snapshot;
}

const std::shared_ptr<ParticipantKeyHandler>& FrameCryptorTransformer::Handler() {
  const uint64_t generation = key_provider_->generation();
  auto& kept = lookups_;
  if (!kept.handler_known || kept.provider_generation != generation) {
    kept.handler = key_provider_->CryptorHandlerFor(participant_id_);
    kept.magic = key_provider_->MagicBytes();
    kept.provider_generation = generation;
    kept.handler_known = true;
    kept.key_set_known = false;
    if (!kept.handler) SetKeptKeySet(nullptr);
  }
  return kept.handler;
}

const std::vector<uint8_t>& FrameCryptorTransformer::MagicBytes() {
  Handler();
  return lookups_.magic;
}

const ParticipantKeyHandler::KeySetPtr& FrameCryptorTransformer::KeySetAt(int key_index) {
  auto& kept = lookups_;
  const auto& handler = Handler();
  if (!handler) return kept.key_set;  // null: cleared with the handler
  const uint64_t generation = handler->generation();
  if (!kept.key_set_known || kept.handler_generation != generation || kept.key_index != key_index) {
    SetKeptKeySet(handler->KeySetAt(key_index));
    kept.handler_generation = generation;
    kept.key_index = key_index;
    kept.key_set_known = true;
  }
  return kept.key_set;
}

void FrameCryptorTransformer::SetKeptKeySet(ParticipantKeyHandler::KeySetPtr key_set) {
  auto& kept = lookups_;
  if (key_set == kept.key_set) return;  // its key schedules stay good
  kept.key_set = std::move(key_set);
  for (auto& context : kept.contexts) context.reset();
}

FrameKey FrameCryptorTransformer::KeyOf(const ParticipantKeyHandler::KeySet& keys, CryptoDirection direction) {
  // Only ever called with lookups_.key_set, whose change resets the contexts.
  auto& context = lookups_.contexts[direction == CryptoDirection::kEncrypt ? 0 : 1];
  // A context that cannot be made is not kept: the key set's path reports why, frame by frame.
  if (!context && AesGcmContext::Make(direction, algorithm_, keys.encryption_key, context) != 0) context.reset();
  return FrameKey{algorithm_, keys.encryption_key, &keys.contexts, context.get()};
}

uint32_t& FrameCryptorTransformer::SendCount(uint32_t ssrc) {
  auto& kept = lookups_;
  if (kept.count != nullptr && kept.count_ssrc == ssrc) return *kept.count;
  auto [count, inserted] = send_counts_.try_emplace(ssrc, 0u);
  if (inserted) {
    uint32_t seed = 0;
    while (seed == 0) seed = RandomU32();
    count->second = seed * 65535u;
  }
  // The map's entries stay where they are while it grows.
  kept.count_ssrc = ssrc;
  kept.count = &count->second;
  return count->second;
}

// As livekit_ffi::FrameMimeType and CodecFromMimeType would say, without their cast, lock and
// string for frames of the library's classes: the codec of a payload type is kept until the
// table changes.
FrameCodec FrameCryptorTransformer::CodecOf(const TransformableFrameInterface& frame) {
  if (media_type_ != FrameMediaType::kVideo) return FrameCodec::kUnknown;
  auto& kept = lookups_;
  const std::type_info& type = typeid(frame);
  if (kept.plain_frame_type != &type) {
    if (const auto* details = dynamic_cast<const livekit_ffi::FrameDetails*>(&frame)) {
      if (std::string mime = details->MimeType(); !mime.empty()) return livekit_ffi::CodecFromMimeType(mime);
    } else {
      kept.plain_frame_type = &type;
    }
  }
  if (codecs_ == nullptr) return FrameCodec::kUnknown;
  const uint64_t generation = codecs_->generation();
  const uint8_t payload_type = frame.GetPayloadType();
  if (kept.codec_known && kept.codecs_generation == generation && kept.codec_payload_type == payload_type) {
    return kept.codec;
  }
  // Not kept when the table does not know it yet: every such frame asks again, which also asks
  // the table's owner to refresh it.
  auto mime = codecs_->MimeFor(payload_type);
  if (!mime) return FrameCodec::kUnknown;
  kept.codec = livekit_ffi::CodecFromMimeType(*mime);
  kept.codecs_generation = generation;
  kept.codec_payload_type = payload_type;
  kept.codec_known = true;
  return kept.codec;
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
    return HandOn(snapshot, std::move(frame));
  }
  if (!snapshot.enabled) {
    return HandOn(snapshot, std::move(frame));
  }
  // Kept in lookups_, which nothing changes until the next frame: a key set replaced in the
  // ring meanwhile stays alive until this frame is sealed.
  const ParticipantKeyHandler::KeySetPtr& key_set = KeySetAt(snapshot.key_index);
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
  uint32_t& count = SendCount(ssrc);
  const auto iv = MakeFrameIv(ssrc, frame->GetTimestamp(), count);
  count += 1;

  // A kept context: the key schedule is made once per key, not per frame.
  const FrameKey key = KeyOf(*key_set, CryptoDirection::kEncrypt);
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
  return HandOn(snapshot, std::move(frame));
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
    return HandOn(snapshot, std::move(frame));
  }
  if (!snapshot.enabled) {
    return HandOn(snapshot, std::move(frame));
  }
  const std::span<const uint8_t> received(data.data(), data.size());
  const std::vector<uint8_t>& magic = MagicBytes();
  if (!magic.empty() && received.size() >= magic.size() &&
      std::equal(magic.begin(), magic.end(), received.end() - static_cast<ptrdiff_t>(magic.size()))) {
    RTC_LOG(LS_INFO) << "FrameCryptorTransformer::uncrypted_magic_bytes( tmp "
                     << Hex(received.last(magic.size())) << ", magic bytes " << Hex(magic) << ")";
    const std::vector<uint8_t> stripped(received.begin(), received.end() - static_cast<ptrdiff_t>(magic.size()));
    frame->SetData(stripped);
    return HandOn(snapshot, std::move(frame));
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
  // Both kept in lookups_ for the rest of the frame, as on the sending side.
  const std::shared_ptr<ParticipantKeyHandler>& handler = Handler();
  // The index is checked against the ring as made: a configured size of 0 or less means 16 slots.
  static const ParticipantKeyHandler::KeySetPtr kNoKeySet;
  const ParticipantKeyHandler::KeySetPtr& key_set =
      handler && key_index < handler->ring_size() ? KeySetAt(key_index) : kNoKeySet;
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
      OpenFrameInto(KeyOf(*key_set, CryptoDirection::kDecrypt), *parts, buffer_);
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
  return HandOn(snapshot, std::move(frame));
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
