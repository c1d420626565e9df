/*
 * Starts the audio thread and turns calls from other threads into commands for it. Methods that
 * need a result block in ask() until the thread answers; pausing, releasing and closing only queue
 * a command. The wanted speakers and the microphone ids are kept here under their own mutexes,
 * while players, echo and processing state lie in SharedAudio under its lock. On destruction the
 * statistics stop first, then the command channel is let go and the end of the thread is awaited
 * for a limited time.
 */
#include "audio/audio_engine.h"

#include <pthread.h>

#include <condition_variable>
#include <future>
#include <system_error>
#include <thread>

#include "audio/audio_stats.h"
#include "audio/audio_thread.h"
#include "audio/device_streams.h"
#include "audio/playout_path.h"
#include "livekit_ffi/audio_processing.h"
#include "zorv_platform/audio/pulse_host.h"
#include "zorv_rt/env.h"
#include "zorv_rt/log.h"

namespace zorv_call {

namespace {

auto& log() {
  static auto l = zorv_rt::logger("zorv_call::audio");
  return l;
}

// Sends a command that carries a reply and waits for the answer.
template <class T, class Make>
std::expected<T, std::string> ask(const std::optional<CommandSender>& commands, Make make) {
  Reply<T> reply;
  auto answer = reply.get_future();
  // make moves the promise into the command. A missing sender, as after close_for_testing(), gives
  // the same error as a refused send.
  if (!commands || !commands->send(make(std::move(reply)))) return std::unexpected(std::string(kSendClosed));
  try {
    return answer.get();
  } catch (const std::future_error&) {
    // Reached when the command was destroyed with its promise unanswered, for instance because the
    // thread ended first.
    return std::unexpected(std::string(kReceiveClosed));
  }
}

}  // namespace

// Owned jointly by the engine and the detached thread, so the thread can still report its end
// after the destructor has given up waiting.
struct AudioThreadEnd {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
};

bool null_devices() {
  bool on = zorv_rt::env_equals_once("ZORV_AUDIO_DEVICES", "null");
  static std::atomic<bool> told{false};
  // exchange lets just one caller see false, so the notice is logged once even when several
  // threads ask at the same time.
  if (on && !told.exchange(true))
    log()->info("the speakers and the microphone are stand-ins (ZORV_AUDIO_DEVICES=null): nothing is played or recorded");
  return on;
}

// A moved-from handle has no sender and sends nothing, so moving a Microphone does not close it.
Microphone::~Microphone() {
  if (commands_) commands_->send(cmd::CloseMicrophone{id_});
}

std::expected<std::shared_ptr<AudioEngine>, std::string> AudioEngine::start(AudioEngineOptions opts) {
  std::shared_ptr<AudioEngine> e(new AudioEngine());
  e->shared_ = std::make_shared<SharedAudio>();
  e->playout_rate_ = std::make_shared<std::atomic<uint32_t>>(48000);
  e->thread_end_ = std::make_shared<AudioThreadEnd>();

  Devices devices;
  devices.use = opts.use_devices.value_or(!null_devices());
  devices.host = opts.host;
  // A missing sound server is not an error: the host stays null and the engine starts all the
  // same, with 48000 as its playout rate.
  if (devices.use && !devices.host) {
    auto pulse = zorv_platform::audio::connect_pulse();
    if (pulse)
      devices.host = *pulse;
    else
      log()->warn("no sound server: {}", pulse.error().text());
  }

  auto [tx, rx] = blocking_channel<AudioCommand>();
  // The thread posts commands to itself through this sender. It is weak so that the thread's own
  // handle does not hold open the channel whose closing ends its loop.
  CommandSender own = tx.weak();
  std::promise<uint32_t> first;
  auto first_answer = first.get_future();
  try {
    std::thread([devices = std::move(devices), shared = e->shared_, rx = std::move(rx), own = std::move(own),
                 first = std::move(first), idle = opts.idle_watch, end = e->thread_end_]() mutable {
      pthread_setname_np(pthread_self(), "zorv-audio");
      run_audio_thread(std::move(devices), std::move(shared), std::move(rx), std::move(own), std::move(first),
                       AudioThreadOptions{idle});
      // Runs after run_audio_thread has returned, thus after the streams were closed; the
      // destructor relies on that order.
      std::lock_guard lock(end->mu);
      end->ended = true;
      end->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return std::unexpected(std::string("the audio thread could not be started"));
  }
  e->commands_ = std::move(tx);

  uint32_t rate = 48000;
  try {
    // Blocks until the thread has looked up its rate. If the promise is dropped instead, the 48000
    // set above stands.
    rate = first_answer.get();
  } catch (const std::future_error&) {
  }
  e->playout_rate_->store(rate);
  {
    std::lock_guard lock(e->shared_->mu);
    e->shared_->state.set_rate(rate);
  }
  if (opts.stats.value_or(zorv_rt::env_present_once("ZORV_VIDEO_STATS")))
    e->stats_ = AudioStatsThread::start(e->shared_, e->playout_rate_, opts.stats_period);
  return e;
}

AudioEngine::~AudioEngine() {
  stats_.reset();
  commands_.reset();
  // The thread closes its devices and ends; a device that does not let go is not waited for
  // beyond the limit.
  std::unique_lock lock(thread_end_->mu);
  // The predicate is checked before waiting, so a thread that has already ended causes no delay.
  thread_end_->cv.wait_for(lock, std::chrono::seconds(10), [&] { return thread_end_->ended; });
}

std::expected<OpenedMicrophone, std::string> AudioEngine::open_microphone(const MicrophoneOptions& options,
                                                                          std::optional<uint32_t> rate) {
  // The module and the echo ring are made now but take their places only once the device is
  // open: a failed open leaves the microphone that is running undisturbed.
  auto module = make_processing_module(options.auto_gain_control, options.noise_suppression);
  auto [echo_tx, echo_rx] = zorv_rt::mpsc::channel<AudioChunk>(kEchoRingChunks);
  uint64_t id;
  {
    std::lock_guard lock(id_mu_);
    // Incremented before use, so the first microphone gets id 1 and no id is given twice.
    id = ++next_microphone_id_;
  }
  auto [frames_tx, frames_rx] = zorv_rt::mpsc::unbounded_channel<AudioChunk>();
  auto answer = ask<std::variant<uint32_t, std::string>>(commands_, [&](auto reply) {
    return AudioCommand(cmd::OpenMicrophone{std::move(reply), options.device, rate, frames_tx, id});
  });
  // Two kinds of failure are told apart here: the command never got an answer, or the thread
  // answered with the text of a failed open.
  if (!answer) return std::unexpected(answer.error());
  if (auto* err = std::get_if<std::string>(&*answer)) return std::unexpected(*err);

  std::shared_ptr<ProcessingHolder> holder;
  {
    std::lock_guard lock(shared_->mu);
    // The holder is fetched under the shared lock and changed under its own lock afterwards, so
    // the two locks are not held together.
    holder = shared_->state.processing;
    shared_->state.echo_sender = std::move(echo_tx);
  }
  // Declared outside the locked block so that the replaced module is destroyed when the function
  // returns, not while holder->mu is held.
  std::unique_ptr<livekit_ffi::AudioProcessingModule> old;
  {
    std::lock_guard lock(holder->mu);
    if (holder->record) old = std::move(holder->record->module);
    holder->record = ProcessingRecord{std::move(module), 0, options.auto_gain_control, options.noise_suppression};
  }
  return OpenedMicrophone{Microphone(*commands_, id), std::get<uint32_t>(*answer), std::move(frames_rx),
                          std::move(echo_rx)};
}

void AudioEngine::pause_microphone(const Microphone& m) {
  if (m.commands_) m.commands_->send(cmd::PauseMicrophone{m.id_});
}

// Uses the microphone's own sender, so a moved-from handle yields the closed-channel text. nullopt
// means success.
std::optional<std::string> AudioEngine::resume_microphone(const Microphone& m) {
  auto r = ask<TextResult>(m.commands_, [&](auto reply) { return AudioCommand(cmd::ResumeMicrophone{std::move(reply), m.id_}); });
  if (!r) return r.error();
  return *r;
}

std::optional<std::string> AudioEngine::set_speakers(std::optional<std::string> device) {
  {
    // Remembered before the thread is asked and kept even if opening fails, so the next
    // start_speakers() tries this device.
    std::lock_guard lock(wanted_mu_);
    wanted_speakers_ = device;
  }
  auto r = ask<TextResult>(commands_, [&](auto reply) { return AudioCommand(cmd::SetSpeakers{std::move(reply), device}); });
  if (!r) return r.error();
  return *r;
}

DeviceLists AudioEngine::devices() {
  auto r = ask<DeviceLists>(commands_, [&](auto reply) { return AudioCommand(cmd::ListDevices{std::move(reply)}); });
  // A closed channel looks the same to the caller as a system without devices: both lists are
  // empty.
  return r ? *r : DeviceLists{};
}

void AudioEngine::start_speakers() {
  std::optional<std::string> device;
  {
    // Only the copy is made under the lock; holding it during the ask below would block
    // set_speakers() for as long as the device takes to open.
    std::lock_guard lock(wanted_mu_);
    device = wanted_speakers_;
  }
  auto r = ask<uint32_t>(commands_, [&](auto reply) { return AudioCommand(cmd::StartSpeakers{std::move(reply), device}); });
  if (!r) return;
  uint32_t old = playout_rate_->exchange(*r);
  if (old != *r) log()->info("the speakers play at {} samples a second now, {} before", *r, old);
}

void AudioEngine::release_speakers() {
  if (commands_) commands_->send(cmd::ReleaseSpeakers{});
}

void AudioEngine::forget_players(const std::string& prefix) { zorv_call::forget_players(*shared_, prefix); }

std::shared_ptr<ProcessingHolder> AudioEngine::processing_module() {
  std::lock_guard lock(shared_->mu);
  return shared_->state.processing;
}

uint64_t AudioEngine::add_player(const std::string& key, const std::string& identity, bool screen_sound) {
  return zorv_call::add_player(*shared_, key, identity, screen_sound);
}

}  // namespace zorv_call
