#pragma once
// The bridge objects of end-to-end encryption: the key provider, a frame cryptor installed on one
// RTP sender or receiver (optionally chained with the packet trailer), and the data packet cryptor.
// They are called from the engine's threads; cryptor states reach the engine's observer on the
// signaling thread.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <api/rtp_receiver_interface.h>
#include <api/rtp_sender_interface.h>
#include <api/scoped_refptr.h>

#include "protection/chained_frame_transformer.h"
#include "protection/data_packet_cryptor.h"
#include "protection/engine_observers.h"
#include "protection/frame_cryptor_transformer.h"
#include "protection/key_provider.h"
#include "protection/packet_trailer_handler.h"
#include "protection/runtime_ref.h"

namespace livekit_ffi {

struct KeyProviderOptions {
  bool shared_key = false;
  int32_t ratchet_window = 0;
  std::vector<uint8_t> ratchet_salt;
  int32_t failure_tolerance = -1;
  int32_t key_ring_size = 16;
  int32_t key_derivation = 0;
};

class KeyProvider {
 public:
  explicit KeyProvider(KeyProviderOptions options);

  // Files the key of a participant at an index; the caller's copy is wiped. Always true.
  bool set_key(std::string participant_id, int32_t key_index, std::vector<uint8_t> key) const;
  // Frames ending with these bytes were sent unencrypted by the server.
  void set_sif_trailer(std::vector<uint8_t> trailer) const;
  // Forgets a participant who left; its key material is wiped once no cryptor still uses it.
  bool remove_participant(const std::string& participant_id) const;

  std::shared_ptr<webrtc::KeyProvider> rtc_key_provider() const { return impl_; }

 private:
  std::shared_ptr<webrtc::DefaultKeyProviderImpl> impl_;
};

std::shared_ptr<KeyProvider> new_key_provider(KeyProviderOptions options);

class FrameCryptor;

class NativeFrameCryptorObserver : public webrtc::FrameCryptorTransformerObserver {
 public:
  explicit NativeFrameCryptorObserver(
      std::unique_ptr<webrtc_bridge::frame_cryptor::ffi::RtcFrameCryptorObserverWrapper> box);
  ~NativeFrameCryptorObserver() override;
  void StateChanged(const std::string& participant_id, webrtc::FrameCryptionState state) override;
  // After this no state reaches the engine, also none already on its way.
  void Detach();

 private:
  std::unique_ptr<webrtc_bridge::frame_cryptor::ffi::RtcFrameCryptorObserverWrapper> box_;
  std::atomic<bool> detached_{false};
};

class FrameCryptor {
 public:
  FrameCryptor(RuntimeRef runtime, std::string participant_id,
               rtc::scoped_refptr<webrtc::FrameCryptorTransformer> transformer,
               std::shared_ptr<webrtc::KeyProvider> key_provider,
               rtc::scoped_refptr<webrtc::RtpSenderInterface> sender,
               rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver,
               std::shared_ptr<CodecSource> codec_source = nullptr);
  ~FrameCryptor();
  FrameCryptor(const FrameCryptor&) = delete;
  FrameCryptor& operator=(const FrameCryptor&) = delete;

  void set_enabled(bool enabled) const;
  bool enabled() const;
  void set_key_index(int32_t index) const;
  int32_t key_index() const;
  std::string participant_id() const { return participant_id_; }
  void register_observer(std::unique_ptr<webrtc_bridge::frame_cryptor::ffi::RtcFrameCryptorObserverWrapper> box);
  void attach_packet_trailer(const std::shared_ptr<PacketTrailerHandler>& handler);

  rtc::scoped_refptr<webrtc::FrameCryptorTransformer> transformer() const { return transformer_; }

 private:
  RuntimeRef runtime_;
  const std::string participant_id_;
  mutable std::mutex mutex_;
  rtc::scoped_refptr<webrtc::FrameCryptorTransformer> transformer_;
  std::shared_ptr<webrtc::KeyProvider> key_provider_;
  rtc::scoped_refptr<webrtc::RtpSenderInterface> sender_;
  rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver_;
  std::shared_ptr<CodecSource> codec_source_;
  std::shared_ptr<NativeFrameCryptorObserver> observer_;
  rtc::scoped_refptr<ChainedFrameTransformer> chain_;
};

std::shared_ptr<FrameCryptor> new_frame_cryptor_for_rtp_receiver(
    RuntimeRef runtime, std::string participant_id, int32_t algorithm,
    const std::shared_ptr<KeyProvider>& key_provider, rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver);
std::shared_ptr<FrameCryptor> new_frame_cryptor_for_rtp_sender(
    RuntimeRef runtime, std::string participant_id, int32_t algorithm,
    const std::shared_ptr<KeyProvider>& key_provider, rtc::scoped_refptr<webrtc::RtpSenderInterface> sender);

struct EncryptedPacketRecord {
  std::vector<uint8_t> data;
  std::vector<uint8_t> iv;
  uint32_t key_index = 0;
};

class DataPacketCryptor {
 public:
  DataPacketCryptor(int32_t algorithm, std::shared_ptr<webrtc::KeyProvider> key_provider);

  // Errors read "Failed to encrypt data packet: " or "Failed to decrypt data packet: " and the reason.
  std::expected<EncryptedPacketRecord, std::string> encrypt(const std::string& participant_id, int32_t key_index,
                                                            const std::vector<uint8_t>& payload) const;
  std::expected<std::vector<uint8_t>, std::string> decrypt(const std::string& participant_id,
                                                           const EncryptedPacketRecord& packet) const;

 private:
  std::shared_ptr<webrtc::DataPacketCryptor> impl_;
};

std::shared_ptr<DataPacketCryptor> new_data_packet_cryptor(int32_t algorithm,
                                                           const std::shared_ptr<KeyProvider>& key_provider);

}  // namespace livekit_ffi
