// Frames of 160 bytes (audio), 1 KiB and 30 KiB (video) through the frame cryptor transformer,
// in batches of 64 handed in one after the other as the library's thread does, and 1 KiB data
// packets through the data packet cryptor, beside OpenSSL's AES-128-GCM: sealing the same batch
// of frames with nothing of ours around it (OpenSslFrameSeal, the anchor of the sealing rows),
// and sealing and opening one buffer again and again with a context kept across calls (the raw
// ceiling, which neither makes a frame's IV nor writes its new payload).
// Pinned to one CPU, each anchor in the same run: taskset -c N build/release/bench/media/zorv_media_bench
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <mutex>

#include <api/make_ref_counted.h>

#include "protection/data_packet_cryptor.h"
#include "protection/frame_cryptor_transformer.h"
#include "protection/frame_format.h"
#include "protection/frame_sealing.h"
#include "test_frames.h"

namespace {

using namespace protection_test;
using Dir = webrtc::TransformableFrameInterface::Direction;

constexpr int kBatch = 64;

// Keeps the frames handed on, so that their destruction (the library's work, as their making
// is) falls outside the timed part, and counts them without a lock: a sink that locked per
// frame would weigh on a 160-byte frame as much as sealing it. Only the batch's last frame
// wakes the waiter, and the size is read once the batch is in.
class CountingSink : public webrtc::TransformedFrameCallback {
 public:
  void OnTransformedFrame(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override {
    last_size_ = frame->GetData().size();
    const int slot = count_.load(std::memory_order_relaxed);
    if (slot < static_cast<int>(kept_.size())) kept_[static_cast<size_t>(slot)] = std::move(frame);
    count_.store(slot + 1, std::memory_order_release);
    if (slot + 1 >= target_) count_.notify_all();
  }
  // Call while no frame is on its way.
  void Expect(int n) {
    kept_.clear();
    kept_.resize(static_cast<size_t>(n));
    target_ = n;
    count_.store(0, std::memory_order_relaxed);
  }
  void Wait() {
    for (int c = count_.load(std::memory_order_acquire); c < target_; c = count_.load(std::memory_order_acquire))
      count_.wait(c, std::memory_order_acquire);
  }
  // The size of the last frame handed on; call after Wait.
  size_t last_size() const { return last_size_; }

 private:
  // Frames reach the sink one at a time, in order (the transformer's promise).
  std::atomic<int> count_{0};
  int target_ = 0;
  size_t last_size_ = 0;
  std::vector<std::unique_ptr<webrtc::TransformableFrameInterface>> kept_;
};

// A video frame as the library makes them: it says nothing of its codec, which the transformer
// finds from its payload type in the codec table.
class LibraryVideoFrame : public webrtc::TransformableVideoFrameInterface {
 public:
  LibraryVideoFrame(Bytes data, Direction direction, uint32_t ssrc, uint32_t timestamp)
      : data_(std::move(data)), direction_(direction), ssrc_(ssrc), timestamp_(timestamp),
        metadata_(webrtc::RTPVideoHeader()) {}
  rtc::ArrayView<const uint8_t> GetData() const override { return data_; }
  void SetData(rtc::ArrayView<const uint8_t> data) override { data_.assign(data.begin(), data.end()); }
  uint8_t GetPayloadType() const override { return kPayloadType; }
  uint32_t GetSsrc() const override { return ssrc_; }
  uint32_t GetTimestamp() const override { return timestamp_; }
  Direction GetDirection() const override { return direction_; }
  bool IsKeyFrame() const override { return false; }
  std::vector<uint8_t> GetAdditionalData() const override { return {}; }
  const webrtc::VideoFrameMetadata& GetMetadata() const override { return metadata_; }

  static constexpr uint8_t kPayloadType = 96;

 private:
  Bytes data_;
  Direction direction_;
  uint32_t ssrc_;
  uint32_t timestamp_;
  webrtc::VideoFrameMetadata metadata_;
};

// CPU time of the whole process, all threads: on a loaded machine the worker's wall time also
// counts the time it waits for a core.
double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Setup {
  // Audio when `mime` is empty: the transformer of an audio sender or receiver, its one sink.
  // Video frames are the library's kind, their codec `mime` in the transformer's codec table.
  explicit Setup(const std::string& mime, bool enabled = true) : mime(mime) {
    webrtc::KeyProviderSettings s;
    s.ratchet_salt = Bytes(20, 's');
    s.key_ring_size = 16;
    s.key_derivation = 1;
    provider = std::make_shared<webrtc::DefaultKeyProviderImpl>(s);
    provider->StoreParticipantKey("p", 0, Bytes(32, 0x11));
    const auto type = mime.empty() ? webrtc::FrameMediaType::kAudio : webrtc::FrameMediaType::kVideo;
    auto codecs = std::make_shared<livekit_ffi::PayloadCodecTable>();
    codecs->Set(LibraryVideoFrame::kPayloadType, mime);
    transformer = rtc::make_ref_counted<webrtc::FrameCryptorTransformer>(nullptr, "p", type, 0, provider, codecs);
    sink = rtc::make_ref_counted<CountingSink>();
    Register(sink);
    transformer->SetEnabled(enabled);
  }
  void Register(rtc::scoped_refptr<webrtc::TransformedFrameCallback> to) {
    if (mime.empty()) {
      transformer->RegisterTransformedFrameCallback(std::move(to));
    } else {
      transformer->RegisterTransformedFrameSinkCallback(std::move(to), 1111);
    }
  }
  std::unique_ptr<webrtc::TransformableFrameInterface> Frame(const Bytes& data, Dir dir, uint32_t timestamp) const {
    if (mime.empty()) return std::make_unique<FakeAudioFrame>(data, dir, 1111, timestamp);
    return std::make_unique<LibraryVideoFrame>(data, dir, 1111, timestamp);
  }
  // Runs a batch of frames made from `data` through and waits for all of them, and sets the
  // iteration's time to the wall time that took. Making the frames and destroying them
  // (WebRTC's work, not ours) is left out of the time, and so is the benchmark's own pausing,
  // which reads the process's CPU clock. Returns the process CPU time the batch took.
  double Batch(benchmark::State& state, const Bytes& data, Dir dir) {
    std::vector<std::unique_ptr<webrtc::TransformableFrameInterface>> frames;
    for (int i = 0; i < kBatch; ++i) frames.push_back(Frame(data, dir, 3000u * i));
    sink->Expect(kBatch);
    const double cpu_before = ProcessCpuSeconds();
    const auto began = std::chrono::steady_clock::now();
    for (auto& frame : frames) transformer->Transform(std::move(frame));
    sink->Wait();
    const auto ended = std::chrono::steady_clock::now();
    const double cpu = ProcessCpuSeconds() - cpu_before;
    state.SetIterationTime(std::chrono::duration<double>(ended - began).count());
    return cpu;
  }
  std::string mime;
  std::shared_ptr<webrtc::DefaultKeyProviderImpl> provider;
  rtc::scoped_refptr<webrtc::FrameCryptorTransformer> transformer;
  rtc::scoped_refptr<CountingSink> sink;
};

Bytes Payload(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 131 + 7);
  return b;
}

// What a frame of the codec holds. The "h264" rows run the bare payload, which has no start code:
// the clear-header search reads the whole frame before it gives up. "h264_slice" is an access
// unit as an encoder makes it, a start code and a slice's NAL header first.
Bytes FrameContent(size_t n, bool slice) {
  Bytes b = Payload(n);
  if (slice && n >= 5) {
    const uint8_t start[] = {0, 0, 0, 1, 0x41};
    std::copy(std::begin(start), std::end(start), b.begin());
  }
  return b;
}

void ReportCpu(benchmark::State& state, double cpu_seconds) {
  const double bytes = static_cast<double>(state.iterations()) * kBatch * static_cast<double>(state.range(0));
  state.counters["cpu_bytes_per_second"] = benchmark::Counter(bytes / cpu_seconds);
}

void BM_FrameEncrypt(benchmark::State& state, const std::string& mime, bool slice) {
  Setup setup(mime);
  const Bytes plain = FrameContent(static_cast<size_t>(state.range(0)), slice);
  double cpu = 0;
  for (auto _ : state) {
    cpu += setup.Batch(state, plain, Dir::kSender);
  }
  state.SetBytesProcessed(state.iterations() * kBatch * state.range(0));
  ReportCpu(state, cpu);
}

void BM_FrameDecrypt(benchmark::State& state, const std::string& mime, bool slice) {
  Setup setup(mime);
  const Bytes plain = FrameContent(static_cast<size_t>(state.range(0)), slice);
  // One sealed frame, opened again and again (same SSRC and timestamp: the receiver does not care).
  Bytes sealed;
  {
    auto sink = rtc::make_ref_counted<CollectingSink>();
    setup.Register(sink);
    setup.transformer->Transform(setup.Frame(plain, Dir::kSender, 0));
    sealed = DataOf(*sink->Next());
    setup.Register(setup.sink);
  }
  double cpu = 0;
  for (auto _ : state) {
    cpu += setup.Batch(state, sealed, Dir::kReceiver);
  }
  ReportCpu(state, cpu);
  if (setup.sink->last_size() != plain.size()) state.SkipWithError("frames did not open");
  state.SetBytesProcessed(state.iterations() * kBatch * state.range(0));
}

// The same frames through a disabled cryptor, which hands them on unchanged: what handing a
// frame in and taking it out costs (the harness's frames and sink included) without any sealing.
void BM_FramePassThrough(benchmark::State& state) {
  Setup setup("video/VP9", false);
  const Bytes plain = Payload(static_cast<size_t>(state.range(0)));
  double cpu = 0;
  for (auto _ : state) {
    cpu += setup.Batch(state, plain, Dir::kSender);
  }
  state.SetBytesProcessed(state.iterations() * kBatch * state.range(0));
  ReportCpu(state, cpu);
}

// The per-frame work alone, on the calling thread: header length, IV, seal into the frame layout.
void BM_SealFrame(benchmark::State& state, const std::string& mime) {
  const Bytes plain = Payload(static_cast<size_t>(state.range(0)));
  const Bytes key(16, 0x22);
  const auto codec = livekit_ffi::CodecFromMimeType(mime);
  uint32_t counter = 65535u * 7;
  for (auto _ : state) {
    const size_t header = webrtc::UnencryptedByteCount(webrtc::FrameMediaType::kVideo, codec, false, plain);
    const auto iv = webrtc::MakeFrameIv(1111, 3000, counter++);
    auto sealed = webrtc::SealFrame(0, key, plain, header, iv, 0,
                                    webrtc::NeedsEmulationPrevention(webrtc::FrameMediaType::kVideo, codec));
    benchmark::DoNotOptimize(sealed->data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The same with the key's context kept, as the transformer keeps it, into a buffer kept from
// frame to frame: the sealing call alone beside OpenSSL's own loop.
void BM_SealFrameKept(benchmark::State& state) {
  const Bytes plain = Payload(static_cast<size_t>(state.range(0)));
  const Bytes key(16, 0x22);
  std::unique_ptr<webrtc::AesGcmContext> context;
  if (webrtc::AesGcmContext::Make(webrtc::CryptoDirection::kEncrypt, 0, key, context) != 0) {
    return state.SkipWithError("no context");
  }
  const webrtc::FrameKey frame_key{0, key, nullptr, context.get()};
  std::vector<uint8_t> buffer;
  uint32_t counter = 65535u * 7;
  for (auto _ : state) {
    const auto iv = webrtc::MakeFrameIv(1111, 3000, counter++);
    auto sealed = webrtc::SealFrameInto(frame_key, plain, 0, iv, 0, false, buffer);
    benchmark::DoNotOptimize(sealed->data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_OpenFrame(benchmark::State& state, const std::string& mime) {
  const Bytes plain = Payload(static_cast<size_t>(state.range(0)));
  const Bytes key(16, 0x22);
  const auto codec = livekit_ffi::CodecFromMimeType(mime);
  const bool escape = webrtc::NeedsEmulationPrevention(webrtc::FrameMediaType::kVideo, codec);
  const auto sealed = *webrtc::SealFrame(0, key, plain, 0, webrtc::MakeFrameIv(1, 2, 3), 0, escape);
  for (auto _ : state) {
    const size_t header = webrtc::UnencryptedByteCount(webrtc::FrameMediaType::kVideo, codec, false, sealed);
    auto parts = webrtc::SplitReceivedFrame(sealed, header, 12, escape);
    auto opened = webrtc::OpenFrame(0, key, *parts);
    if (!opened) state.SkipWithError("frame did not open");
    benchmark::DoNotOptimize(opened->data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// OpenSSL alone: one context, key schedule kept, a fresh IV and tag per buffer.
void BM_OpenSslAes128Gcm(benchmark::State& state, bool encrypt) {
  const Bytes plain = Payload(static_cast<size_t>(state.range(0)));
  const Bytes key(16, 0x22), iv(12, 0x33);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex2(ctx, cipher, key.data(), iv.data(), 1, nullptr);
  Bytes out(plain.size() + 16), tag(16);
  int len = 0;
  EVP_CipherUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(plain.size()));
  EVP_CipherFinal_ex(ctx, out.data() + len, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
  const Bytes sealed(out.begin(), out.begin() + static_cast<ptrdiff_t>(plain.size()));
  Bytes result(plain.size());
  for (auto _ : state) {
    EVP_CipherInit_ex2(ctx, nullptr, nullptr, iv.data(), encrypt ? 1 : 0, nullptr);
    const Bytes& in = encrypt ? plain : sealed;
    EVP_CipherUpdate(ctx, result.data(), &len, in.data(), static_cast<int>(in.size()));
    if (!encrypt) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
    if (EVP_CipherFinal_ex(ctx, result.data() + len, &len) != 1) state.SkipWithError("tag mismatch");
    if (encrypt) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
    benchmark::DoNotOptimize(result.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
}


// OpenSSL sealing the bar's frames with nothing of ours around it: the same batch of frames,
// each its own payload, as the frame cryptor's rows; per frame the IV made from SSRC, timestamp
// and counter, a new payload of the sealed size (what the frame's SetData allocates) that the
// ciphertext, tag, IV and trailer are written straight into, and the old payload let go. The
// frame cryptor does all of this too, and nothing else it does is needed to seal a frame.
void BM_OpenSslFrameSeal(benchmark::State& state) {
  struct FramePayload {
    std::unique_ptr<uint8_t[]> data;
    size_t size;
  };
  const size_t n = static_cast<size_t>(state.range(0));
  const Bytes plain = Payload(n);
  const Bytes key(16, 0x22);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex2(ctx, cipher, key.data(), nullptr, 1, nullptr);
  constexpr uint32_t kSsrc = 1111;
  uint32_t counter = 65535u * 7;
  double cpu = 0;
  for (auto _ : state) {
    std::vector<FramePayload> frames(kBatch);
    for (auto& frame : frames) {
      frame.data.reset(new uint8_t[n]);
      std::memcpy(frame.data.get(), plain.data(), n);
      frame.size = n;
    }
    const double cpu_before = ProcessCpuSeconds();
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) {
      FramePayload& frame = frames[static_cast<size_t>(i)];
      const auto iv = webrtc::MakeFrameIv(kSsrc, 3000u * static_cast<uint32_t>(i), counter++);
      const size_t sealed_size = frame.size + 16 + iv.size() + 2;
      std::unique_ptr<uint8_t[]> sealed(new uint8_t[sealed_size]);
      int len = 0, final_len = 0;
      EVP_CipherInit_ex2(ctx, nullptr, nullptr, iv.data(), 1, nullptr);
      EVP_CipherUpdate(ctx, sealed.get(), &len, frame.data.get(), static_cast<int>(frame.size));
      EVP_CipherFinal_ex(ctx, sealed.get() + len, &final_len);
      uint8_t* tail = sealed.get() + frame.size;
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tail);
      std::memcpy(tail + 16, iv.data(), iv.size());
      tail[16 + iv.size()] = static_cast<uint8_t>(iv.size());
      tail[16 + iv.size() + 1] = 0;
      frame.data = std::move(sealed);
      frame.size = sealed_size;
    }
    const auto ended = std::chrono::steady_clock::now();
    cpu += ProcessCpuSeconds() - cpu_before;
    state.SetIterationTime(std::chrono::duration<double>(ended - began).count());
    benchmark::DoNotOptimize(frames.data());
  }
  state.SetBytesProcessed(state.iterations() * kBatch * state.range(0));
  ReportCpu(state, cpu);
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
}
}  // namespace

// Data packets (chat, transcriptions, the application's own) through the data packet cryptor,
// one at a time on the caller's thread.
void BM_DataPacket(benchmark::State& state, bool encrypt) {
  Setup setup("video/VP9");
  webrtc::DataPacketCryptor cryptor(0, setup.provider);
  const Bytes plain = Payload(static_cast<size_t>(state.range(0)));
  auto sealed = cryptor.Encrypt("p", 0, plain);
  if (!sealed) return state.SkipWithError("encrypt failed");
  for (auto _ : state) {
    if (encrypt) {
      benchmark::DoNotOptimize(cryptor.Encrypt("p", 0, plain));
    } else if (!cryptor.Decrypt("p", *sealed)) {
      return state.SkipWithError("decrypt failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK_CAPTURE(BM_DataPacket, encrypt, true)->Arg(1024);
BENCHMARK_CAPTURE(BM_DataPacket, decrypt, false)->Arg(1024);
BENCHMARK_CAPTURE(BM_OpenSslAes128Gcm, seal, true)->Arg(160)->Arg(1024)->Arg(30 * 1024);
BENCHMARK_CAPTURE(BM_OpenSslAes128Gcm, open, false)->Arg(160)->Arg(1024)->Arg(30 * 1024);
BENCHMARK(BM_OpenSslFrameSeal)->Arg(160)->Arg(1024)->Arg(30 * 1024)->UseManualTime();
BENCHMARK_CAPTURE(BM_SealFrame, vp9, std::string("video/VP9"))->Arg(1024)->Arg(30 * 1024);
BENCHMARK_CAPTURE(BM_OpenFrame, vp9, std::string("video/VP9"))->Arg(1024)->Arg(30 * 1024);
BENCHMARK(BM_SealFrameKept)->Arg(160)->Arg(1024)->Arg(30 * 1024);
BENCHMARK_CAPTURE(BM_SealFrame, h264, std::string("video/H264"))->Arg(1024)->Arg(30 * 1024);
BENCHMARK_CAPTURE(BM_OpenFrame, h264, std::string("video/H264"))->Arg(1024)->Arg(30 * 1024);
BENCHMARK_CAPTURE(BM_FrameEncrypt, vp9, std::string("video/VP9"), false)->Arg(1024)->Arg(30 * 1024)->UseManualTime();
BENCHMARK_CAPTURE(BM_FrameDecrypt, vp9, std::string("video/VP9"), false)->Arg(1024)->Arg(30 * 1024)->UseManualTime();
BENCHMARK_CAPTURE(BM_FrameEncrypt, h264, std::string("video/H264"), false)->Arg(1024)->Arg(30 * 1024)->UseManualTime();
BENCHMARK_CAPTURE(BM_FrameDecrypt, h264, std::string("video/H264"), false)->Arg(1024)->Arg(30 * 1024)->UseManualTime();
// Audio frames are 60 to 200 bytes: a 160-byte one, its first byte in the clear.
BENCHMARK_CAPTURE(BM_FrameEncrypt, audio, std::string(), false)->Arg(160)->UseManualTime();
BENCHMARK_CAPTURE(BM_FrameDecrypt, audio, std::string(), false)->Arg(160)->UseManualTime();
BENCHMARK(BM_FramePassThrough)->Arg(1024)->Arg(30 * 1024)->UseManualTime();
BENCHMARK_CAPTURE(BM_FrameEncrypt, h264_slice, std::string("video/H264"), true)
    ->Arg(1024)
    ->Arg(30 * 1024)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_FrameDecrypt, h264_slice, std::string("video/H264"), true)
    ->Arg(1024)
    ->Arg(30 * 1024)
    ->UseManualTime();
