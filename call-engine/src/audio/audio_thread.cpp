/*
 * Owns the speaker and microphone streams and carries out the commands on one thread.
 * run_audio_thread() takes a command from the channel, and the matching handle() opens, changes or
 * closes a stream and answers the reply if there is one. When no command comes for a while,
 * watch() compares the open streams with the devices present and queues failure commands to
 * itself, so reopening runs through the same handlers as a reported failure. Only the state in
 * SharedAudio is shared with other threads and needs its lock.
 */
#include "audio/audio_thread.h"

#include <map>
#include <vector>

#include "zorv_rt/debug_fmt.h"
#include "zorv_rt/log.h"

namespace zorv_call {

namespace {

auto& log() {
  static auto l = zorv_rt::logger("zorv_call::audio");
  return l;
}

std::string opt_text(const std::optional<std::string>& t) {
  return t ? "Some(" + zorv_rt::debug_str(*t) + ")" : "None";
}

// set_value throws when the promise has already been answered or moved from; that must not end the
// audio thread.
template <class T>
void answer(Reply<T>& reply, T value) {
  try {
    reply.set_value(std::move(value));
  } catch (const std::future_error&) {
  }
}

// Keeps what is needed to open the stream again: the wanted device (none: the default one), the
// sender its frames go to and its rate. text is the name of the device it was last opened on,
// which watch() compares.
struct MicrophoneEntry {
  MicrophoneStream stream;
  std::optional<std::string> wanted;
  std::optional<std::string> text;
  FrameSender frames;
  uint32_t rate;
  bool paused = false;
  bool failed = false;
};

class AudioThread {
 public:
  AudioThread(Devices d, std::shared_ptr<SharedAudio> shared, CommandSender own)
      : d_(std::move(d)), shared_(std::move(shared)), own_(std::move(own)) {}

  // Opens nothing; it only finds the default output's rate, with 48000 when there is no host,
  // device or configuration.
  uint32_t start() {
    uint32_t rate = 48000;
    if (d_.use && d_.host) {
      if (auto dev = d_.host->default_device(pa::Direction::output))
        if (auto cfg = d_.host->default_config(*dev, pa::Direction::output)) rate = cfg->rate;
    }
    playout_rate_ = rate;
    speakers_text_ = speakers_device_text(d_, std::nullopt);
    return rate;
  }

  void handle(cmd::OpenMicrophone& c) {
    auto m = open_microphone_stream(d_, c.device, c.frames, c.rate, c.id, own_);
    if (!m) return answer(c.reply, std::variant<uint32_t, std::string>(m.error()));
    // Read before m is moved into the entry.
    uint32_t rate = m->rate;
    MicrophoneEntry e{std::move(*m), c.device, microphone_device_text(d_, c.device), c.frames, rate};
    // emplace leaves an existing entry as it is, so one with the same id has to go first.
    microphones_.erase(c.id);
    microphones_.emplace(c.id, std::move(e));
    answer(c.reply, std::variant<uint32_t, std::string>(rate));
  }

  void handle(cmd::PauseMicrophone& c) {
    auto it = microphones_.find(c.id);
    if (it == microphones_.end()) return;
    // Remembered so that a stream opened anew after a failure is paused again.
    it->second.paused = true;
    (void)pause_microphone_stream(it->second.stream);
  }

  void handle(cmd::ResumeMicrophone& c) {
    auto it = microphones_.find(c.id);
    if (it == microphones_.end()) return answer(c.reply, TextResult("the microphone is not open"));
    it->second.paused = false;
    answer(c.reply, resume_microphone_stream(it->second.stream));
  }

  void handle(cmd::CloseMicrophone& c) { microphones_.erase(c.id); }

  void handle(cmd::ListDevices& c) {
    DeviceLists lists;
    if (!d_.use) {
      lists.inputs = {"null"};
      lists.outputs = {"null"};
    } else if (d_.host) {
      // A direction that cannot be listed stays empty, and devices without a name are left out.
      for (auto [dir, out] : {std::pair{pa::Direction::input, &lists.inputs}, {pa::Direction::output, &lists.outputs}})
        if (auto l = d_.host->devices(dir))
          for (auto& dev : *l)
            if (dev.name) out->push_back(*dev.name);
    }
    answer(c.reply, std::move(lists));
  }

  void handle(cmd::SetSpeakers& c) {
    // Asking for the same device again still counts as a change while no stream is open, which
    // makes it a new attempt.
    bool changed = c.device != wanted_speakers_ || !speakers_;
    if (!changed) return answer(c.reply, TextResult());
    wanted_speakers_ = c.device;
    // While the speakers are not in use the choice is only noted and no device is opened.
    if (!in_use_) return answer(c.reply, TextResult());
    speakers_.reset();
    // The current playout rate is passed along, because players may already be fed at it. If
    // opening fails, in_use_ stays true and watch() keeps looking for the device.
    speakers_ = open_speaker_stream(d_, shared_, wanted_speakers_, playout_rate_, own_);
    if (!speakers_) return answer(c.reply, TextResult("the speakers could not be opened"));
    speakers_text_ = speakers_device_text(d_, wanted_speakers_);
    renew_processing_module(*shared_);
    answer(c.reply, TextResult());
  }

  void handle(cmd::StartSpeakers& c) {
    speakers_.reset();
    wanted_speakers_ = c.device;
    // Players of a call still running stay, and so does the rate they are fed at: the device
    // then resamples. Only with no player left does the playout follow the device's own rate.
    bool keep_players;
    {
      std::lock_guard lock(shared_->mu);
      keep_players = !shared_->state.players.empty();
    }
    std::optional<uint32_t> wanted_rate;
    if (keep_players) wanted_rate = playout_rate_;
    speakers_ = open_speaker_stream(d_, shared_, wanted_speakers_, wanted_rate, own_);
    if (speakers_) {
      if (!keep_players) playout_rate_ = speakers_->rate;
      speakers_text_ = speakers_device_text(d_, wanted_speakers_);
    }
    {
      std::lock_guard lock(shared_->mu);
      auto& s = shared_->state;
      // Echo left from an earlier call, or cut for another rate, must not mix with the new one.
      // The rate is compared with a floor of 8000: a playout rate of 48000 against chunks made for
      // 44100 clears the queue.
      if (!keep_players || s.echo_chunk_rate != std::max<uint32_t>(playout_rate_, 8000)) s.pending_echo.clear();
      s.set_rate(playout_rate_);
    }
    // Set even when opening failed, so that watch() can open the speakers once a device appears.
    in_use_ = true;
    answer(c.reply, playout_rate_);
  }

  void handle(cmd::ReleaseSpeakers&) {
    speakers_.reset();
    in_use_ = false;
  }

  void handle(cmd::SpeakersFailed&) {
    // A failure can still be in the queue when the speakers are released; without this check they
    // would be opened again with nobody using them.
    if (!in_use_) return;
    speakers_.reset();
    speakers_ = open_speaker_stream(d_, shared_, wanted_speakers_, playout_rate_, own_);
    if (!speakers_) return log()->warn("the speakers could not be opened anew");
    speakers_text_ = speakers_device_text(d_, wanted_speakers_);
    log()->info("the speakers were opened anew: {}", opt_text(speakers_text_));
    renew_processing_module(*shared_);
  }

  void handle(cmd::MicrophoneFailed& c) {
    auto it = microphones_.find(c.id);
    if (it == microphones_.end()) return;
    auto& e = it->second;
    // The replacement is opened before the old stream is given up, with the same sender and rate,
    // so the receiver of the frames notices no new channel.
    auto m = open_microphone_stream(d_, e.wanted, e.frames, e.rate, c.id, own_);
    if (!m) {
      // Marks the entry for watch(), which tries again as soon as a suitable device is there.
      e.failed = true;
      return log()->warn("the microphone could not be opened anew: {}", m.error());
    }
    // The pause is applied before the new stream takes its place in the entry.
    if (e.paused) (void)pause_microphone_stream(*m);
    e.stream = std::move(*m);
    e.text = microphone_device_text(d_, e.wanted);
    e.failed = false;
    log()->info("the microphone was opened anew: {}", opt_text(e.text));
    renew_processing_module(*shared_);
  }

  // Speakers or microphones without a wanted device follow the system default, so a changed
  // default name also leads to reopening. Those with a wanted device are reopened only when that
  // device is present and they are not running on it: wanted "A" while "A" is unplugged does
  // nothing until it returns.
  void watch() {
    std::vector<AudioCommand> out;
    if (in_use_) {
      if (!wanted_speakers_) {
        auto def = d_.host ? d_.host->default_device(pa::Direction::output) : std::nullopt;
        if (def && def->name && (!speakers_ || speakers_text_ != def->name)) {
          log()->info("the speakers are there to play through: {}", *def->name);
          out.emplace_back(cmd::SpeakersFailed{});
        }
      } else if (!(speakers_ && speakers_text_ == wanted_speakers_) &&
                 device_present(d_, pa::Direction::output, *wanted_speakers_)) {
        log()->info("the speakers are there to play through: {}", *wanted_speakers_);
        out.emplace_back(cmd::SpeakersFailed{});
      }
    }
    std::optional<pa::DeviceInfo> def_in;
    // Looked up once for all microphones, and only if there are any.
    if (!microphones_.empty() && d_.host) def_in = d_.host->default_device(pa::Direction::input);
    for (auto& [id, e] : microphones_) {
      if (!e.wanted) {
        if (!def_in || !def_in->name) continue;
        if (!e.failed && e.text == def_in->name) continue;
        log()->info("the microphone is there to record with: {}", *def_in->name);
        out.emplace_back(cmd::MicrophoneFailed{id});
      } else {
        if (!e.failed && e.text == e.wanted) continue;
        if (!device_present(d_, pa::Direction::input, *e.wanted)) continue;
        log()->info("the microphone is there to record with: {}", *e.wanted);
        out.emplace_back(cmd::MicrophoneFailed{id});
      }
    }
    // Queued rather than handled here, so microphones_ is not changed while the loop above walks
    // it.
    for (auto& c : out) own_.send(std::move(c));
  }

  void finish() {
    speakers_.reset();
    microphones_.clear();
  }

 private:
  Devices d_;
  std::shared_ptr<SharedAudio> shared_;
  CommandSender own_;
  std::optional<SpeakerStream> speakers_;
  // Whether playback is wanted, which is not the same as speakers_ being open: after a failed open
  // it is true with no stream.
  bool in_use_ = false;
  std::optional<std::string> wanted_speakers_;
  std::optional<std::string> speakers_text_;
  // The rate the players are fed at; the device may run at another while players are kept.
  uint32_t playout_rate_ = 48000;
  std::map<uint64_t, MicrophoneEntry> microphones_;
};

}  // namespace

void run_audio_thread(Devices devices, std::shared_ptr<SharedAudio> shared, CommandReceiver commands,
                      CommandSender own, std::promise<uint32_t> first_answer, AudioThreadOptions opts) {
  // Read before devices is moved into the AudioThread.
  bool use = devices.use;
  AudioThread t(std::move(devices), std::move(shared), std::move(own));
  // Comes before the first command is taken, since AudioEngine::start() blocks on this answer.
  first_answer.set_value(t.start());
  for (;;) {
    std::optional<AudioCommand> c;
    auto status = commands.recv_for(opts.idle_watch, c);
    if (status == CommandReceiver::Status::value) {
      std::visit([&](auto& x) { t.handle(x); }, *c);
    } else if (status == CommandReceiver::Status::timeout) {
      // Runs only after idle_watch has passed without a command, so a steady flow of commands puts
      // it off.
      if (use) t.watch();
    } else {
      break;
    }
  }
  t.finish();
}

}  // namespace zorv_call
