// The synthetic audio device's clock and the proxy's answers.
#include <api/make_ref_counted.h>
#include <api/task_queue/default_task_queue_factory.h>
#include <gtest/gtest.h>
#include <rtc_base/thread.h>
#include <system_wrappers/include/clock.h>

#include <sched.h>

#include <atomic>
#include <thread>
#include <string>

#include "livekit_ffi/adm_proxy.h"
#include "livekit_ffi/synthetic_audio_device.h"
#include "zorv_platform/audio/sound_priority.h"

namespace {

using namespace livekit_ffi;

// Counts playout pulls and checks their shape.
struct CountingTransport : webrtc::AudioTransport {
  // Atomic because a device running its own clock pulls on its queue's thread while the test
  // thread polls the count.
  std::atomic<int> pulls{0};
  // Stays -1 until the first pull.
  std::atomic<int> policy{-1};  // the scheduling policy of the thread that pulled last
  int32_t RecordedDataIsAvailable(const void*, size_t, size_t, size_t, uint32_t, uint32_t, int32_t, uint32_t, bool,
                                  uint32_t&) override {
    return 0;
  }
  int32_t NeedMorePlayData(size_t samples, size_t bytes_per_sample, size_t channels, uint32_t rate, void* out,
                           size_t& samples_out, int64_t* elapsed_ms, int64_t* ntp_ms) override {
    // One chunk is 10 ms: 480 frames at 48000 Hz. A sample here counts both channels together, so
    // its size is 2 channels times 2 bytes, which is 4.
    EXPECT_EQ(samples, 480u);
    EXPECT_EQ(bytes_per_sample, 4u);
    EXPECT_EQ(channels, 2u);
    EXPECT_EQ(rate, 48000u);
    // Both times must arrive already set to -1, because this transport leaves them untouched.
    EXPECT_EQ(*elapsed_ms, -1);
    EXPECT_EQ(*ntp_ms, -1);
    // 480 frames of 2 channels are 960 values, so index 959 is the last one the buffer must hold.
    static_cast<int16_t*>(out)[959] = 1;  // the whole chunk is writable
    samples_out = samples;
    // An argument of 0 asks about the calling thread. The policy is stored before the count goes
    // up, so a test that has seen a pull counted also finds a policy recorded.
    policy = sched_getscheduler(0);
    ++pulls;
    return 0;
  }
  void PullRenderData(int, int, size_t, size_t, void*, int64_t*, int64_t*) override {}
};

// A device whose clock the test drives through run_tick; its own task never starts.
rtc::scoped_refptr<SyntheticAudioDevice> manual_device(CountingTransport& transport) {
  // The device receives a bare pointer to the factory, and being static keeps the factory alive
  // after this helper returns.
  static auto factory = webrtc::CreateDefaultTaskQueueFactory();
  auto device = rtc::make_ref_counted<SyntheticAudioDevice>(factory.get(), webrtc::Clock::GetRealTimeClock());
  device->RegisterAudioCallback(&transport);
  return device;
}

TEST(SyntheticAudioDevice, PullsOneChunkPerTenMillisecondsOfClock) {
  CountingTransport transport;
  auto device = manual_device(transport);
  ASSERT_EQ(device->StartPlayout(), 0);
  int64_t now = 1'000'000;
  // The first tick pulls at once, whatever the clock reads, and sets the next deadline 10 ms
  // later. With the hundred ticks below that makes 101 pulls.
  int64_t delay = device->run_tick(now);
  EXPECT_EQ(transport.pulls.load(), 1);
  EXPECT_EQ(delay, 10'000);
  // One second of clock time, ticking on time.
  for (int i = 0; i < 100; ++i) {
    now += delay;
    delay = device->run_tick(now);
  }
  EXPECT_EQ(transport.pulls.load(), 101);
}

TEST(SyntheticAudioDevice, CatchesUpTo200MillisecondsAndDropsOlderBacklog) {
  // Each case ticks at 0, then at 10'000 plus late_us. At 150 ms late the time is 160'000, so the
  // chunks due at 10'000 to 160'000 are pulled, 16 in all, and the next is due at 170'000. At 250
  // ms late the backlog is over the limit and a single chunk is pulled. At 3 ms late the next
  // deadline stays at 20'000, so 7'000 remain and the lateness does not add up.
  struct Case {
    const char* name;
    int64_t late_us;
    int pulls;
    int64_t next_delay;
  } cases[] = {
      {"on time", 0, 1, 10'000},
      {"150 ms late", 150'000, 16, 10'000},
      {"200 ms late", 200'000, 21, 10'000},
      {"250 ms late", 250'000, 1, 10'000},
      {"3 ms late", 3'000, 1, 7'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountingTransport transport;
    auto device = manual_device(transport);
    device->StartPlayout();
    device->run_tick(0);  // due next at 10 ms
    // Forgets the pull made by the tick at 0, so only the late tick is counted.
    transport.pulls = 0;
    EXPECT_EQ(device->run_tick(10'000 + c.late_us), c.next_delay);
    EXPECT_EQ(transport.pulls.load(), c.pulls);
  }
}

TEST(SyntheticAudioDevice, WithoutPlayoutNothingIsPulledButTimeGoesOn) {
  CountingTransport transport;
  auto device = manual_device(transport);
  device->run_tick(0);
  // Being 90 ms behind is within the catch-up limit, so with playout on this tick would pull ten
  // chunks. Without it the deadline still moves on to 110'000.
  EXPECT_EQ(device->run_tick(100'000), 10'000);
  EXPECT_EQ(transport.pulls.load(), 0);
  device->StartPlayout();
  EXPECT_TRUE(device->Playing());
  // The clock kept going: only the chunk due now is pulled, not the ten skipped.
  EXPECT_EQ(device->run_tick(110'000), 10'000);
  EXPECT_EQ(transport.pulls.load(), 1);
  device->StopPlayout();
  EXPECT_FALSE(device->Playing());
}

// Its queue pulls at the priority of the threads that move sound, where the user may run threads
// in real time: a pull a busy machine makes late is a gap in every voice the speakers play.
TEST(SyntheticAudioDevice, ItsOwnClockPullsOnItsQueueAheadOfOrdinaryWork) {
  zorv_platform::audio::SoundPriority allowed;
  // The probe runs in a thread of its own that ends at once, so a raised priority does not stay
  // with the test thread. The join also makes the result ready to read.
  std::thread([&] { allowed = zorv_platform::audio::raise_to_sound_priority(); }).join();
  // Declared before the device so that it is destroyed after it, since the device's queue pulls
  // through a plain pointer to it.
  CountingTransport transport;
  auto factory = webrtc::CreateDefaultTaskQueueFactory();
  auto device = rtc::make_ref_counted<SyntheticAudioDevice>(factory.get(), webrtc::Clock::GetRealTimeClock());
  device->RegisterAudioCallback(&transport);
  ASSERT_EQ(device->Init(), 0);
  EXPECT_TRUE(device->Initialized());
  device->StartPlayout();
  while (transport.pulls.load() < 5) std::this_thread::yield();
  // Where real time is not granted, the policy goes unchecked and the rest of the test still
  // counts. Linux reports the reset-on-fork flag together with the policy, hence the combined
  // value.
  if (allowed == zorv_platform::audio::SoundPriority::real_time)
    EXPECT_EQ(transport.policy.load(), SCHED_RR | SCHED_RESET_ON_FORK);
  EXPECT_EQ(device->Terminate(), 0);
  EXPECT_FALSE(device->Initialized());
  // Read once the first terminate has returned, so a pull during the second one would show as a
  // difference.
  const int after = transport.pulls.load();
  EXPECT_EQ(device->Terminate(), 0);  // a second terminate does nothing
  EXPECT_EQ(transport.pulls.load(), after);
}

class AdmProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    worker_ = rtc::Thread::Create();
    worker_->SetName("worker_thread", nullptr);
    worker_->Start();
    // Builds the proxy on the worker thread that it is also handed, and waits until it is there.
    proxy_ = worker_->BlockingCall([&] {
      return rtc::make_ref_counted<AdmProxy>(factory_.get(), webrtc::Clock::GetRealTimeClock(), worker_.get());
    });
  }
  // Lets go of the proxy while the worker thread is still running.
  void TearDown() override { proxy_ = nullptr; }

  std::unique_ptr<webrtc::TaskQueueFactory> factory_ = webrtc::CreateDefaultTaskQueueFactory();
  std::unique_ptr<rtc::Thread> worker_;
  rtc::scoped_refptr<AdmProxy> proxy_;
};

TEST_F(AdmProxyTest, AnswersAsADeviceThatPlaysAndNeverRecords) {
  webrtc::AudioDeviceModule::AudioLayer layer;
  EXPECT_EQ(proxy_->ActiveAudioLayer(&layer), 0);
  EXPECT_EQ(layer, webrtc::AudioDeviceModule::kDummyAudio);
  EXPECT_EQ(static_cast<int>(layer), 10);
  EXPECT_TRUE(proxy_->Initialized());
  EXPECT_EQ(proxy_->Init(), 0);
  EXPECT_EQ(proxy_->PlayoutDevices(), 0);
  char name[webrtc::kAdmMaxDeviceNameSize], guid[webrtc::kAdmMaxGuidSize];
  // With no playout devices listed, even index 0 is refused.
  EXPECT_EQ(proxy_->PlayoutDeviceName(0, name, guid), -1);
  bool flag = false;
  EXPECT_EQ(proxy_->PlayoutIsAvailable(&flag), 0);
  EXPECT_TRUE(flag);
  EXPECT_EQ(proxy_->RecordingIsAvailable(&flag), 0);
  EXPECT_FALSE(flag);
  // Starting to record reports success yet changes nothing, so a caller that starts it sees no
  // error.
  EXPECT_EQ(proxy_->StartRecording(), 0);
  EXPECT_FALSE(proxy_->Recording());
  EXPECT_TRUE(proxy_->SpeakerIsInitialized());
  EXPECT_FALSE(proxy_->MicrophoneIsInitialized());
  uint32_t volume;
  EXPECT_EQ(proxy_->SpeakerVolume(&volume), -1);
  EXPECT_EQ(proxy_->SetMicrophoneVolume(3), -1);
  EXPECT_FALSE(proxy_->BuiltInAECIsAvailable());
  EXPECT_FALSE(proxy_->BuiltInAGCIsAvailable());
  EXPECT_FALSE(proxy_->BuiltInNSIsAvailable());

  EXPECT_EQ(proxy_->StereoPlayout(&flag), 0);
  EXPECT_TRUE(flag);
  // The stereo settings are remembered and read back; the recording one is kept too, although
  // nothing records.
  proxy_->SetStereoPlayout(false);
  proxy_->StereoPlayout(&flag);
  EXPECT_FALSE(flag);
  EXPECT_EQ(proxy_->StereoRecording(&flag), 0);
  EXPECT_FALSE(flag);
  proxy_->SetStereoRecording(true);
  proxy_->StereoRecording(&flag);
  EXPECT_TRUE(flag);

  EXPECT_FALSE(proxy_->Playing());
  EXPECT_EQ(proxy_->InitPlayout(), 0);
  EXPECT_EQ(proxy_->StartPlayout(), 0);
  EXPECT_TRUE(proxy_->Playing());
  // Starting playout on the proxy must reach the device beneath it, not just set a state of its
  // own.
  EXPECT_TRUE(proxy_->synthetic_device()->Playing());
  EXPECT_EQ(proxy_->StopPlayout(), 0);
  EXPECT_FALSE(proxy_->Playing());
}

TEST_F(AdmProxyTest, PullsRemoteAudioThroughTheRegisteredTransport) {
  CountingTransport transport;
  EXPECT_EQ(proxy_->RegisterAudioCallback(&transport), 0);
  proxy_->StartPlayout();
  while (transport.pulls.load() < 3) std::this_thread::yield();
  proxy_->StopPlayout();
  // The transport is local to this test, while the proxy lives until TearDown, so the pointer is
  // taken back before the transport goes away.
  proxy_->RegisterAudioCallback(nullptr);
}

}  // namespace
