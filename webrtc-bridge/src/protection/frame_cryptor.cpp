/*
 * Gives the engine its handles for media encryption: key providers, frame cryptors and data packet
 * cryptors, layered over the webrtc classes that do the work. The two frame cryptor factories
 * build a transformer, install it on an RTP sender or receiver and leave it disabled, so
 * set_enabled(true) has to follow. attach_packet_trailer can later put a chain around that same
 * transformer. State changes travel back through a NativeFrameCryptorObserver, which is detached
 * before it is replaced or its cryptor goes away.
 */
#include "protection/frame_cryptor.h"

#include <api/make_ref_counted.h>
#include <openssl/crypto.h>

#include "protection/crypto.h"

namespace livekit_ffi {
namespace {

namespace observer_ffi = webrtc_bridge::frame_cryptor::ffi;

// The track's own kind wins, and `fallback` counts only when no track is set. Whatever is not
// audio is treated as video.
webrtc::FrameMediaType MediaTypeOf(const rtc::scoped_refptr<webrtc::MediaStreamTrackInterface>& track,
                                   cricket::MediaType fallback) {
  if (track) return track->kind() == "audio" ? webrtc::FrameMediaType::kAudio : webrtc::FrameMediaType::kVideo;
  return fallback == cricket::MEDIA_TYPE_AUDIO ? webrtc::FrameMediaType::kAudio : webrtc::FrameMediaType::kVideo;
}

// Only 1 is kept, and AesGcmContext::Make refuses it. Every other number, 7 for example, becomes
// 0, which is kAesGcm.
int MapAlgorithm(int32_t algorithm) { return algorithm == 1 ? 1 : 0; }

}  // namespace

KeyProvider::KeyProvider(KeyProviderOptions options) {
  webrtc::KeyProviderSettings settings;
  settings.shared_key_mode = options.shared_key;
  settings.ratchet_window = options.ratchet_window;
  settings.ratchet_salt = std::move(options.ratchet_salt);
  settings.failure_tolerance = options.failure_tolerance;
  settings.key_ring_size = options.key_ring_size;
  // 1 selects HKDF; any other number falls to PBKDF2, so the selector that reaches DeriveBytes is
  // a known one.
  settings.key_derivation = options.key_derivation == 1 ? webrtc::kKeyDerivationHkdf : webrtc::kKeyDerivationPbkdf2;
  impl_ = std::make_shared<webrtc::DefaultKeyProviderImpl>(std::move(settings));
}

bool KeyProvider::set_key(std::string participant_id, int32_t key_index, std::vector<uint8_t> key) const {
  const bool stored = impl_->StoreParticipantKey(participant_id, key_index, key);
  // The key came by value, so this buffer belongs to the call and is wiped whether or not the key
  // was stored.
  OPENSSL_cleanse(key.data(), key.size());
  return stored;
}

void KeyProvider::set_sif_trailer(std::vector<uint8_t> trailer) const { impl_->StoreMagicBytes(trailer); }

bool KeyProvider::remove_participant(const std::string& participant_id) const {
  return impl_->RemoveParticipant(participant_id);
}

std::shared_ptr<KeyProvider> new_key_provider(KeyProviderOptions options) {
  return std::make_shared<KeyProvider>(std::move(options));
}

NativeFrameCryptorObserver::NativeFrameCryptorObserver(std::unique_ptr<observer_ffi::RtcFrameCryptorObserverWrapper> box)
    : box_(std::move(box)) {}

// The box goes back through the engine's drop function, so that its release runs under the guard
// there.
NativeFrameCryptorObserver::~NativeFrameCryptorObserver() {
  if (box_) observer_ffi::frame_cryptor_observer_box_drop(std::move(box_));
}

void NativeFrameCryptorObserver::StateChanged(const std::string& participant_id, webrtc::FrameCryptionState state) {
  // The flag silences an observer that the transformer may still hold after Detach. The box is
  // kept until the destructor, so a call already past this check still has a valid one.
  if (detached_.load() || !box_) return;
  observer_ffi::on_frame_cryption_state_change(*box_, participant_id, static_cast<int32_t>(state));
}

void NativeFrameCryptorObserver::Detach() { detached_.store(true); }

FrameCryptor::FrameCryptor(RuntimeRef runtime, std::string participant_id,
                           rtc::scoped_refptr<webrtc::FrameCryptorTransformer> transformer,
                           std::shared_ptr<webrtc::KeyProvider> key_provider,
                           rtc::scoped_refptr<webrtc::RtpSenderInterface> sender,
                           rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver,
                           std::shared_ptr<CodecSource> codec_source)
    : runtime_(std::move(runtime)),
      participant_id_(std::move(participant_id)),
      transformer_(std::move(transformer)),
      key_provider_(std::move(key_provider)),
      sender_(std::move(sender)),
      receiver_(std::move(receiver)),
      codec_source_(std::move(codec_source)) {}

// The observer is detached before it is unregistered, so a state change that arrives in between no
// longer reaches the engine.
FrameCryptor::~FrameCryptor() {
  {
    std::lock_guard lock(mutex_);
    if (observer_) {
      observer_->Detach();
      transformer_->UnregisterObserver();
      observer_ = nullptr;
    }
  }
  // The transformer (or chain) stays installed: the sender or receiver holds its own reference.
  chain_ = nullptr;
  // runtime_ is not cleared here. It is destroyed with the members after this body, and so
  // outlasts the references dropped below.
  codec_source_ = nullptr;
  receiver_ = nullptr;
  sender_ = nullptr;
  key_provider_ = nullptr;
  transformer_ = nullptr;
}

void FrameCryptor::set_enabled(bool enabled) const {
  // The mutex puts this in order with key index changes, observer registration and trailer
  // attachment.
  std::lock_guard lock(mutex_);
  transformer_->SetEnabled(enabled);
}

// Needs no mutex for the pointer: transformer_ is set at construction and cleared only in the
// destructor.
bool FrameCryptor::enabled() const { return transformer_->enabled(); }

void FrameCryptor::set_key_index(int32_t index) const {
  std::lock_guard lock(mutex_);
  transformer_->SetKeyIndex(index);
}

int32_t FrameCryptor::key_index() const { return transformer_->key_index(); }

void FrameCryptor::register_observer(std::unique_ptr<observer_ffi::RtcFrameCryptorObserverWrapper> box) {
  // Declared before the lock so that it is destroyed after the unlock. If this is the last
  // reference to the old observer, the engine's drop code then runs without the mutex held.
  std::shared_ptr<NativeFrameCryptorObserver> previous;
  std::lock_guard lock(mutex_);
  auto observer = std::make_shared<NativeFrameCryptorObserver>(std::move(box));
  previous = std::exchange(observer_, observer);
  // The old observer is silenced before the new one is registered, so the two never both report
  // the same change.
  if (previous) previous->Detach();
  transformer_->RegisterObserver(std::move(observer));
}

// Returns without changes when there is no handler or the handler has no transformer. The order of
// the chain depends on the direction, as the receiver has to undo the sender's steps in reverse.
void FrameCryptor::attach_packet_trailer(const std::shared_ptr<PacketTrailerHandler>& handler) {
  if (!handler) return;
  rtc::scoped_refptr<PacketTrailerTransformer> trailer = handler->transformer();
  if (!trailer) return;
  std::lock_guard lock(mutex_);
  if (sender_) {
    // Encrypt first, then append the trailer in the clear behind the ciphertext.
    chain_ = rtc::make_ref_counted<ChainedFrameTransformer>(transformer_, trailer);
    // Takes the place of the bare transformer set by the factory. The chain runs the same
    // transformer_, so the enabled flag, key index and observer set through this object still
    // apply.
    sender_->SetEncoderToPacketizerFrameTransformer(chain_);
  } else if (receiver_) {
    // Strip the trailer first, then decrypt.
    chain_ = rtc::make_ref_counted<ChainedFrameTransformer>(trailer, transformer_);
    receiver_->SetDepacketizerToDecoderFrameTransformer(chain_);
  }
}

// Builds the receiving side, where the transformer sits between depacketizer and decoder. The
// receiver is set and the sender left null, which makes attach_packet_trailer choose the
// strip-then-decrypt order.
std::shared_ptr<FrameCryptor> new_frame_cryptor_for_rtp_receiver(
    RuntimeRef runtime, std::string participant_id, int32_t algorithm,
    const std::shared_ptr<KeyProvider>& key_provider, rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver) {
  const auto media = MediaTypeOf(receiver->track(), receiver->media_type());
  // One source is shared by the codec table and the returned cryptor, which keeps it for as long
  // as it lives.
  auto source = std::make_shared<CodecSource>(CodecSource{nullptr, receiver});
  auto codecs = CodecTableFor(runtime, source);
  auto transformer = rtc::make_ref_counted<webrtc::FrameCryptorTransformer>(
      runtime.signaling_thread, participant_id, media, MapAlgorithm(algorithm), key_provider->rtc_key_provider(),
      std::move(codecs));
  receiver->SetDepacketizerToDecoderFrameTransformer(transformer);
  transformer->SetEnabled(false);
  // The arguments are moved only in this last step, because the calls above still read runtime,
  // participant_id and receiver.
  return std::make_shared<FrameCryptor>(std::move(runtime), std::move(participant_id), transformer,
                                        key_provider->rtc_key_provider(), nullptr, std::move(receiver),
                                        std::move(source));
}

// The sending counterpart: the transformer sits between encoder and packetizer. The sender is set
// and the receiver left null, so a trailer attached later goes behind the ciphertext.
std::shared_ptr<FrameCryptor> new_frame_cryptor_for_rtp_sender(
    RuntimeRef runtime, std::string participant_id, int32_t algorithm,
    const std::shared_ptr<KeyProvider>& key_provider, rtc::scoped_refptr<webrtc::RtpSenderInterface> sender) {
  const auto media = MediaTypeOf(sender->track(), sender->media_type());
  auto source = std::make_shared<CodecSource>(CodecSource{sender, nullptr});
  auto codecs = CodecTableFor(runtime, source);
  auto transformer = rtc::make_ref_counted<webrtc::FrameCryptorTransformer>(
      runtime.signaling_thread, participant_id, media, MapAlgorithm(algorithm), key_provider->rtc_key_provider(),
      std::move(codecs));
  sender->SetEncoderToPacketizerFrameTransformer(transformer);
  transformer->SetEnabled(false);
  return std::make_shared<FrameCryptor>(std::move(runtime), std::move(participant_id), transformer,
                                        key_provider->rtc_key_provider(), std::move(sender), nullptr,
                                        std::move(source));
}

DataPacketCryptor::DataPacketCryptor(int32_t algorithm, std::shared_ptr<webrtc::KeyProvider> key_provider)
    : impl_(std::make_shared<webrtc::DataPacketCryptor>(MapAlgorithm(algorithm), std::move(key_provider))) {}

std::expected<EncryptedPacketRecord, std::string> DataPacketCryptor::encrypt(const std::string& participant_id,
                                                                             int32_t key_index,
                                                                             const std::vector<uint8_t>& payload) const {
  auto result = impl_->Encrypt(participant_id, key_index, payload);
  // The RTCError is reduced to text here, so callers can no longer tell a missing key from a
  // cipher failure by its type, only by the message.
  if (!result) return std::unexpected("Failed to encrypt data packet: " + std::string(result.error().message()));
  return EncryptedPacketRecord{std::move(result->data), std::move(result->iv), result->key_index};
}

std::expected<std::vector<uint8_t>, std::string> DataPacketCryptor::decrypt(const std::string& participant_id,
                                                                           const EncryptedPacketRecord& packet) const {
  // The packet is const and its vectors are copied, so the caller's record is unchanged and can be
  // used again after a failure.
  webrtc::EncryptedPacket encrypted{packet.data, packet.iv, static_cast<uint8_t>(packet.key_index)};
  auto result = impl_->Decrypt(participant_id, encrypted);
  if (!result) return std::unexpected("Failed to decrypt data packet: " + std::string(result.error().message()));
  return std::move(*result);
}

std::shared_ptr<DataPacketCryptor> new_data_packet_cryptor(int32_t algorithm,
                                                           const std::shared_ptr<KeyProvider>& key_provider) {
  // The cryptor shares the provider and keeps no key of its own: each packet looks up its key set
  // through the provider.
  return std::make_shared<DataPacketCryptor>(algorithm, key_provider->rtc_key_provider());
}

}  // namespace livekit_ffi
