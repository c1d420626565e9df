#include "audio/playout_path.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zorv_call {

void SharedAudioState::set_rate(uint32_t rate) {
  queue_limit = rate / 5;
  echo_chunk_rate = std::max<uint32_t>(rate, 8000);
}

float soft_limit(float sum) {
  constexpr float knee = 0.8f;
  const float w = 1.0f - knee;
  float a = std::fabs(sum);
  if (a <= knee) return sum;
  return std::copysign(knee + w * std::tanh((a - knee) / w), sum);
}

namespace {

// 2 ms: a step of the wave clicks in every band, and the echo canceller takes a click in the
// speakers' sound for echo and holds the microphone back while it rings.
uint32_t ramp_samples(const SharedAudioState& s) {
  return static_cast<uint32_t>(std::max<uint64_t>(std::max<uint64_t>(s.echo_chunk_rate, 8000) / 500, 1));
}

// The player's last sample, one step further along its fade out.
float fading_tail(Player& p, uint32_t ramp) {
  if (p.ramp_left == 0) return 0.0f;
  return p.last * p.volume * (static_cast<float>(--p.ramp_left) / static_cast<float>(ramp));
}

// A player taken out of the mix fades out over its next samples, unless it was silent already.
void let_go(SharedAudioState& s, Player p) {
  const bool heard = !p.waiting || p.ramp_left > 0;
  if (!heard) return;
  // One still fading in fades out from where it stands.
  if (!p.waiting) p.ramp_left = p.ramp_left > 0 ? ramp_samples(s) - p.ramp_left : ramp_samples(s);
  s.leaving.push_back(std::move(p));
}

// Below about -50 dBFS a player counts as quiet; 10 ms of that and its voice has gone silent.
constexpr float kQuietLevel = 0.003f;
// The first `n` samples of `q` are all quiet, and one after them too.
bool quiet_for(const std::deque<float>& q, uint64_t n) {
  if (q.size() <= n) return false;
  for (uint64_t i = 0; i <= n; ++i)
    if (std::fabs(q[i]) > kQuietLevel) return false;
  return true;
}

// A new publication's first sound, above about -30 dBFS: its decoder's first frames before any
// sound reached it give a faint click or noise, up to about -40 dBFS, which is no voice yet.
constexpr float kFirstSoundLevel = 0.03f;

// How long, in tens of milliseconds, an older publication gives way: a little longer than its
// sender keeps it sounding beside the new one (400 ms), so that where the two paths are as long,
// what is left of the old one is not heard again over the new one.
constexpr uint32_t kGiveWayTens = 45;
// An older publication that sounded this recently (in tens of milliseconds) still carries the
// voice: a speaker's pause between two words is no end of the old path.
constexpr uint32_t kStillSpeakingTens = 50;

// A new publication of a voice sounds for the first time: the older ones of that voice that
// sounded within the last 500 ms give way to it for 450 ms, or until they are gone, through the
// speaker's pauses: the sender keeps the old one sounding beside the new one, and an old one
// heard again after a pause would say over the new one what it says a moment later. Two
// publications of one voice that both go on sounding are both heard again after that.
void older_players_of_the_voice_give_way(SharedAudioState& s, const Player& p, uint64_t ten) {
  for (auto& [key, q] : s.players)
    if (q.token < p.token && q.identity == p.identity && q.screen_sound == p.screen_sound && !q.waiting &&
        q.last_sound != 0 && s.played - q.last_sound < kStillSpeakingTens * ten)
      q.give_way_left = static_cast<uint32_t>(kGiveWayTens * ten);
}

// The gain this sample of a player giving way or coming back: it fades to nothing while it gives
// way, and back after.
float give_way_gain(Player& p, uint32_t ramp) {
  if (p.give_way_left > 0) --p.give_way_left;
  const float step = 1.0f / static_cast<float>(ramp);
  p.give_way_gain = p.give_way_left > 0 ? std::max(0.0f, p.give_way_gain - step) : std::min(1.0f, p.give_way_gain + step);
  return p.give_way_gain;
}

int16_t to_i16(float v) {
  if (std::isnan(v)) return 0;
  return static_cast<int16_t>(std::clamp(v * 32767.0f, -32768.0f, 32767.0f));
}

void offer_echo(SharedAudioState& s, float sum) {
  if (s.echo_chunk_rate == 0) return;
  s.pending_echo.push_back(to_i16(sum));
  if (s.pending_echo.size() < s.echo_chunk_rate / 100) return;
  AudioChunk done;
  done.reserve(s.echo_chunk_rate / 100);
  done.swap(s.pending_echo);
  if (!s.echo_sender) return;
  auto r = s.echo_sender->try_send(std::move(done));
  if (r) return;
  if (r.error().kind == zorv_rt::TrySendError<AudioChunk>::Kind::full)
    ++s.cleaner_missed;
  else
    s.echo_sender.reset();
}

}  // namespace

float mix_one(SharedAudioState& s) {
  ++s.played;
  uint64_t ten = std::max<uint64_t>(s.echo_chunk_rate, 8000) / 100;
  uint64_t high = std::max<uint64_t>(6 * ten, 4 * ten + s.wanted_now);
  const uint32_t ramp = ramp_samples(s);
  float sum = 0;
  for (auto& [key, p] : s.players) {
    if (p.waiting) {
      if (p.samples.size() < ten + s.wanted_now) {
        sum += fading_tail(p, ramp);
        continue;
      }
      p.waiting = false;
      p.ramp_left = ramp;
      // What came while the speakers took nothing (a device that is slow to start, a player that
      // ran empty and then got a burst) was never heard: it starts from the newest, or it would
      // play that much late for as long as it plays.
      if (const uint64_t start = 2 * ten + s.wanted_now; p.samples.size() > start) {
        const uint64_t stale = p.samples.size() - start;
        p.samples.erase(p.samples.begin(), p.samples.begin() + static_cast<std::ptrdiff_t>(stale));
        s.cut += stale;
      }
    }
    if (p.samples.empty()) {
      p.waiting = true;
      ++s.ran_out;
      p.ramp_left = ramp;
      sum += fading_tail(p, ramp);
      continue;
    }
    if (p.samples.size() >= high + ten && s.played % ten == 0 && std::fabs(p.last) <= kQuietLevel &&
        quiet_for(p.samples, ten)) {
      // Well over the mark in a pause: 10 ms of the pause goes, which nobody hears, where the
      // catch-up below takes seconds to bring back a queue that grew while the speakers stalled.
      p.samples.erase(p.samples.begin(), p.samples.begin() + static_cast<std::ptrdiff_t>(ten));
      s.caught_up += ten;
    }
    if (!p.sounded && std::fabs(p.samples.front()) > kFirstSoundLevel) {
      p.sounded = true;
      older_players_of_the_voice_give_way(s, p, ten);
    }
    // A player catching up reads between its samples, a hundredth further on at each: the sample
    // it skips every hundred is spread over the hundred, with no jump in the wave.
    float sample = p.samples.front();
    if (p.catch_up_count > 0 && p.samples.size() > 1)
      sample += (p.samples[1] - sample) * (static_cast<float>(p.catch_up_count) / 100.0f);
    if (p.cut_tail_at < p.cut_tail.size()) {
      const float w = static_cast<float>(p.cut_tail_at + 1) / static_cast<float>(p.cut_tail.size() + 1);
      sample = p.cut_tail[p.cut_tail_at++] * (1.0f - w) + sample * w;
    }
    if (p.ramp_left > 0) sample *= static_cast<float>(ramp - --p.ramp_left) / static_cast<float>(ramp);
    if (std::fabs(sample) > kQuietLevel) p.last_sound = s.played;
    if (p.give_way_left > 0 || p.give_way_gain < 1.0f) sample *= give_way_gain(p, ramp);
    p.last = sample;
    sum += sample * p.volume;
    p.samples.pop_front();
    ++s.played_from_players;
    if (p.samples.size() > high && ++p.catch_up_count > 99) {
      p.catch_up_count = 0;
      p.samples.pop_front();
      ++s.caught_up;
    }
  }
  for (auto& p : s.leaving) {
    // One that was playing fades out over what it still holds, one that ran empty over its last.
    if (p.ramp_left > 0 && !p.waiting && !p.samples.empty()) {
      p.last = p.samples.front() * p.give_way_gain;
      p.samples.pop_front();
    }
    sum += fading_tail(p, ramp);
  }
  std::erase_if(s.leaving, [](const Player& p) { return p.ramp_left == 0; });
  sum = soft_limit(sum);
  offer_echo(s, sum);
  return sum;
}

float next_sample(PlayoutResampler& r, SharedAudioState& s) {
  while (r.phase >= 1.0) {
    r.previous = r.current;
    r.current = mix_one(s);
    r.phase -= 1.0;
  }
  float out = static_cast<float>(r.phase) * (r.current - r.previous) + r.previous;
  r.phase += r.ratio;
  return out;
}

void note_wanted(PlayoutResampler& r, SharedAudioState& s, size_t frames) {
  double w = std::ceil(static_cast<double>(frames) * r.ratio);
  if (!(w > 0)) s.wanted_now = 0;
  else if (w >= static_cast<double>(std::numeric_limits<uint64_t>::max())) s.wanted_now = std::numeric_limits<uint64_t>::max();
  else s.wanted_now = static_cast<uint64_t>(w);
  s.most_wanted = std::max(s.most_wanted, s.wanted_now);
}

template <class T, class Convert>
static void render(PlayoutResampler& r, SharedAudio& shared, std::span<T> block, unsigned channels, Convert conv) {
  if (channels == 0) channels = 1;
  std::lock_guard lock(shared.mu);
  note_wanted(r, shared.state, block.size() / channels);
  for (size_t i = 0; i < block.size(); i += channels) {
    T v = conv(next_sample(r, shared.state));
    size_t end = std::min(block.size(), i + channels);
    for (size_t k = i; k < end; ++k) block[k] = v;
  }
}

void render_f32(PlayoutResampler& r, SharedAudio& shared, std::span<float> block, unsigned channels) {
  render(r, shared, block, channels, [](float v) { return v; });
}

void render_i16(PlayoutResampler& r, SharedAudio& shared, std::span<int16_t> block, unsigned channels) {
  render(r, shared, block, channels, to_i16);
}

void render_discard(PlayoutResampler& r, SharedAudio& shared, size_t step) {
  std::lock_guard lock(shared.mu);
  note_wanted(r, shared.state, step);
  for (size_t i = 0; i < step; ++i) (void)next_sample(r, shared.state);
}

uint64_t add_player(SharedAudio& shared, const std::string& key, const std::string& identity, bool screen_sound) {
  std::lock_guard lock(shared.mu);
  auto& s = shared.state;
  auto& volumes = screen_sound ? s.screen_sound_volumes : s.microphone_volumes;
  auto v = volumes.find(identity);
  Player p;
  p.identity = identity;
  p.token = ++s.next_player_token;
  p.volume = v == volumes.end() ? 1.0f : v->second;
  p.screen_sound = screen_sound;
  if (auto old = s.players.find(key); old != s.players.end()) let_go(s, std::move(old->second));
  s.players[key] = std::move(p);
  return s.next_player_token;
}

void forget_players(SharedAudio& shared, const std::string& prefix) {
  std::lock_guard lock(shared.mu);
  auto& s = shared.state;
  for (auto it = s.players.begin(); it != s.players.end();) {
    if (!it->first.starts_with(prefix)) {
      ++it;
      continue;
    }
    let_go(s, std::move(it->second));
    it = s.players.erase(it);
  }
}

bool feed_frame(SharedAudio& shared, const std::string& key, uint64_t token, std::span<const int16_t> frame) {
  std::lock_guard lock(shared.mu);
  auto& s = shared.state;
  auto it = s.players.find(key);
  if (it == s.players.end() || it->second.token != token) return false;
  auto& q = it->second.samples;
  for (int16_t v : frame) q.push_back(static_cast<float>(v) / 32767.0f);
  if (q.size() > s.queue_limit) {
    size_t drop = q.size() - s.queue_limit;
    auto& p = it->second;
    if (!p.waiting) {
      // What would have played next, to fade out over what plays now.
      const size_t keep = std::min<size_t>(drop, ramp_samples(s));
      p.cut_tail.assign(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(keep));
      p.cut_tail_at = 0;
    }
    q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(drop));
    s.cut += drop;
  }
  s.came_in += frame.size();
  s.most_queued = std::max<uint64_t>(s.most_queued, q.size());
  return true;
}

boost::asio::awaitable<void> feed_player(std::string key, uint64_t token,
                                         zorv_rt::mpsc::UnboundedReceiver<AudioChunk> stream,
                                         std::shared_ptr<SharedAudio> shared) {
  while (auto frame = co_await stream.recv()) {
    if (!feed_frame(*shared, key, token, *frame)) co_return;
  }
}

}  // namespace zorv_call
