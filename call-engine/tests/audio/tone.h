#pragma once
// Tones for the sound tests: making them, and measuring a recorded one.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <vector>

namespace zorv_call::testing {

inline std::vector<int16_t> tone(double freq, double amplitude, uint32_t rate, size_t samples, size_t offset = 0,
                                 unsigned channels = 1) {
  std::vector<int16_t> out(samples * channels);
  for (size_t i = 0; i < samples; ++i) {
    auto v = static_cast<int16_t>(amplitude * 32767.0 *
                                  std::sin(2 * std::numbers::pi * freq * static_cast<double>(i + offset) / rate));
    for (unsigned c = 0; c < channels; ++c) out[i * channels + c] = v;
  }
  return out;
}

// The amplitude (0..1 of full scale) of one frequency in the signal (Goertzel).
inline double amplitude_at(std::span<const int16_t> s, double freq, uint32_t rate) {
  double w = 2 * std::numbers::pi * freq / rate, c = 2 * std::cos(w), s1 = 0, s2 = 0;
  for (int16_t x : s) {
    double s0 = x / 32767.0 + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  double power = s1 * s1 + s2 * s2 - c * s1 * s2;
  return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(s.size());
}

// The strongest amplitude within ±2% of `freq`: a player that catches up plays 1% faster.
inline double amplitude_near(std::span<const int16_t> s, double freq, uint32_t rate) {
  double best = 0;
  for (double f = freq * 0.98; f <= freq * 1.02; f += 1.0) best = std::max(best, amplitude_at(s, f, rate));
  return best;
}

// The median over windows of `window` samples of the strongest amplitude near `freq`: the level
// of a steady tone, which a dropout on a starved machine (a late packet concealed, an underrun,
// a queue catching up) in fewer than half of the windows does not move.
inline double steady_amplitude_near(std::span<const int16_t> s, double freq, uint32_t rate, size_t window) {
  std::vector<double> levels;
  for (size_t at = 0; at + window <= s.size(); at += window) levels.push_back(amplitude_near(s.subspan(at, window), freq, rate));
  if (levels.empty()) return amplitude_near(s, freq, rate);
  std::nth_element(levels.begin(), levels.begin() + levels.size() / 2, levels.end());
  return levels[levels.size() / 2];
}

// The strongest over windows of `window` samples of the amplitude near `freq`: the level at which
// a tone plays. A dropout on a starved machine only lowers the windows it falls in, and on a
// busy enough one it falls in most of them.
inline double played_amplitude_near(std::span<const int16_t> s, double freq, uint32_t rate, size_t window) {
  double best = 0;
  for (size_t at = 0; at + window <= s.size(); at += window)
    best = std::max(best, amplitude_near(s.subspan(at, window), freq, rate));
  return best;
}

// Where the signal crosses zero rising, placed between samples by interpolation.
inline std::vector<double> rising_zero_crossings(std::span<const int16_t> s) {
  std::vector<double> at;
  for (size_t i = 1; i < s.size(); ++i)
    if (s[i - 1] < 0 && s[i] >= 0) at.push_back(static_cast<double>(i - 1) + -s[i - 1] / double(s[i] - s[i - 1]));
  return at;
}

// The frequency from the rising zero crossings: the mean of the middle half of the periods, so
// that a splice where the player stretched or cut the sound on a starved machine (a period too
// long or too short) does not move it.
inline double zero_crossing_frequency(std::span<const int16_t> s, uint32_t rate) {
  const auto at = rising_zero_crossings(s);
  if (at.size() < 2) return 0;
  std::vector<double> periods;
  for (size_t i = 1; i < at.size(); ++i) periods.push_back(at[i] - at[i - 1]);
  std::sort(periods.begin(), periods.end());
  const size_t from = periods.size() / 4, to = periods.size() - periods.size() / 4;
  double span = 0;
  for (size_t i = from; i < to; ++i) span += periods[i];
  return static_cast<double>(to - from) * rate / span;
}

// The frequency of a tone a player took from its queue, from the rising zero crossings of what it
// played with the `left_out` samples it dropped to catch up counted back in. A queue that catches
// up drops one sample in a hundred, shortening every period it plays by 1% for as long as it lasts,
// which no choice among the periods undoes; so all periods count, but those over half again as
// long as the median (a gap where the player ran out) and the sound around them.
inline double played_frequency(std::span<const int16_t> s, uint32_t rate, uint64_t left_out) {
  const auto at = rising_zero_crossings(s);
  if (at.size() < 3) return 0;
  std::vector<double> periods;
  for (size_t i = 1; i < at.size(); ++i) periods.push_back(at[i] - at[i - 1]);
  auto sorted = periods;
  std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
  const double limit = 1.5 * sorted[sorted.size() / 2];
  double span = static_cast<double>(left_out);
  size_t cycles = 0;
  for (double p : periods)
    if (p <= limit) span += p, ++cycles;
  return static_cast<double>(cycles) * rate / span;
}

// The part of the signal after its first loud sample, `count` samples long (empty if too short).
inline std::span<const int16_t> loud_part(std::span<const int16_t> s, size_t skip, size_t count) {
  size_t i = 0;
  while (i < s.size() && std::abs(s[i]) < 1000) ++i;
  if (i + skip + count > s.size()) return {};
  return s.subspan(i + skip, count);
}

}  // namespace zorv_call::testing
