#include "protection/frame_format.h"

#include <cstring>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <rtc_base/logging.h>

namespace webrtc {
namespace {

struct Nalu {
  size_t start;   // start code position
  size_t header;  // first NAL header byte
};

constexpr size_t kNone = static_cast<size_t>(-1);

// The first p >= from with in[p] == in[p + 1] == 0 and a byte after them, else kNone. Every
// pattern of the format (start codes, escapes) begins with two zeros, which ciphertext and coded
// video rarely hold: sixteen positions are tested at a time instead of stopping at every zero.
size_t FindZeroPair(std::span<const uint8_t> in, size_t from) {
  const size_t n = in.size();
  if (n < 3 || from > n - 3) return kNone;
  const size_t last = n - 3;
  size_t p = from;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const auto pairs_at = [&](size_t at) {
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in.data() + at));
    const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in.data() + at + 1));
    return _mm_and_si128(_mm_cmpeq_epi8(first, zero), _mm_cmpeq_epi8(second, zero));
  };
  // Sixty-four positions a round while nothing is found: one test of the four blocks together.
  for (; p + 65 <= n; p += 64) {
    const __m128i a = pairs_at(p), b = pairs_at(p + 16), c = pairs_at(p + 32), d = pairs_at(p + 48);
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) == 0) continue;
    const __m128i blocks[4] = {a, b, c, d};
    for (size_t i = 0; i < 4; ++i)
      if (const unsigned pairs = static_cast<unsigned>(_mm_movemask_epi8(blocks[i])); pairs != 0) {
        const size_t at = p + 16 * i + static_cast<size_t>(__builtin_ctz(pairs));
        return at <= last ? at : kNone;
      }
  }
  for (; p + 17 <= n; p += 16) {
    if (const unsigned pairs = static_cast<unsigned>(_mm_movemask_epi8(pairs_at(p))); pairs != 0) {
      const size_t at = p + static_cast<size_t>(__builtin_ctz(pairs));
      return at <= last ? at : kNone;
    }
  }
#endif
  for (; p <= last; ++p) {
    if (in[p] == 0 && in[p + 1] == 0) return p;
  }
  return kNone;
}

// The next Annex B start code at or after `from` (a preceding zero makes it four bytes).
std::optional<Nalu> NextNalu(std::span<const uint8_t> frame, size_t from) {
  for (size_t p = FindZeroPair(frame, from); p != kNone; p = FindZeroPair(frame, p + 1)) {
    if (frame[p + 2] != 0x01) continue;
    const size_t one = p + 2;
    if (one + 1 >= frame.size()) return std::nullopt;  // a start code at the very end has no NAL header
    size_t start = p;
    if (start > from && frame[start - 1] == 0) --start;
    return Nalu{start, one + 1};
  }
  return std::nullopt;
}

bool IsH264Slice(uint8_t header) {
  const int type = header & 0x1F;
  return type == 1 || type == 5;
}

bool IsH265Slice(uint8_t header) {
  const int type = (header >> 1) & 0x3F;
  return type < 10 || (type >= 16 && type <= 21);
}

size_t SliceHeaderBytes(std::span<const uint8_t> frame, bool h265) {
  // Stops at the first slice: the rest of a picture is not scanned.
  for (auto nalu = NextNalu(frame, 0); nalu; nalu = NextNalu(frame, nalu->header)) {
    const uint8_t header = frame[nalu->header];
    if (!(h265 ? IsH265Slice(header) : IsH264Slice(header))) continue;
    const size_t clear = nalu->header + 2;
    const int type = h265 ? (header >> 1) & 0x3F : header & 0x1F;
    const size_t unencrypted = clear <= 255 ? clear : 0;
    if (rtc::LogMessage::IsNoop(rtc::LS_VERBOSE)) return unencrypted;  // the size costs a scan
    auto next = NextNalu(frame, nalu->header);
    const size_t payload_size = (next ? next->start : frame.size()) - nalu->header;
    if (h265) {
      RTC_LOG(LS_VERBOSE) << "H265 NonParameterSetNalu::payload_size: " << payload_size << ", nalu_type "
                          << type << ", NaluIndex [" << 0 << "] offset: " << nalu->start
                          << ", unencrypted_bytes: " << unencrypted;
    } else {
      RTC_LOG(LS_VERBOSE) << "NonParameterSetNalu::payload_size: " << payload_size << ", nalu_type " << type
                          << ", NaluIndex [" << 0 << "] offset: " << nalu->start;
    }
    return unencrypted;
  }
  return 0;
}

}  // namespace

size_t UnencryptedByteCount(FrameMediaType media, FrameCodec codec, bool key_frame,
                            std::span<const uint8_t> frame) {
  if (media == FrameMediaType::kAudio) return 1;
  if (media != FrameMediaType::kVideo) return 0;
  switch (codec) {
    case FrameCodec::kVP8:
      return key_frame ? 10 : 3;
    case FrameCodec::kH264:
      return SliceHeaderBytes(frame, false);
    case FrameCodec::kH265:
      return SliceHeaderBytes(frame, true);
    default:
      return 0;
  }
}

bool NeedsEmulationPrevention(FrameMediaType media, FrameCodec codec) {
  return media == FrameMediaType::kVideo && (codec == FrameCodec::kH264 || codec == FrameCodec::kH265);
}

void AppendEscaped(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  out.reserve(out.size() + in.size() + in.size() / 128 + 4);
  const uint8_t* p = in.data();
  const uint8_t* const end = p + in.size();
  int zeros = 0;
  while (p < end) {
    if (zeros == 0) {
      // Ciphertext is mostly non-zero: copy up to the next zero byte in one go.
      const void* z = std::memchr(p, 0, static_cast<size_t>(end - p));
      const uint8_t* stop = z ? static_cast<const uint8_t*>(z) : end;
      out.insert(out.end(), p, stop);
      p = stop;
      if (p == end) break;
    }
    const uint8_t b = *p++;
    if (zeros >= 2 && b <= 3) {
      out.push_back(0x03);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
}

bool NeedsEscaping(std::span<const uint8_t> in) {
  // AppendEscaped's first insertion is at the first two zeros followed by a byte of 3 or less.
  for (size_t p = FindZeroPair(in, 0); p != kNone; p = FindZeroPair(in, p + 1)) {
    if (in[p + 2] <= 3) return true;
  }
  return false;
}

void UnescapeInto(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  out.clear();
  out.reserve(in.size());
  const uint8_t* p = in.data();
  const uint8_t* const end = p + in.size();
  int zeros = 0;
  while (p < end) {
    if (zeros == 0) {
      const void* z = std::memchr(p, 0, static_cast<size_t>(end - p));
      const uint8_t* stop = z ? static_cast<const uint8_t*>(z) : end;
      out.insert(out.end(), p, stop);
      p = stop;
      if (p == end) break;
    }
    const uint8_t b = *p++;
    if (zeros >= 2 && b == 0x03) {
      zeros = 0;
      continue;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
}

std::vector<uint8_t> Unescape(std::span<const uint8_t> in) {
  std::vector<uint8_t> out;
  UnescapeInto(in, out);
  return out;
}

bool HasEscapeSequence(std::span<const uint8_t> in) {
  for (size_t p = FindZeroPair(in, 0); p != kNone; p = FindZeroPair(in, p + 1)) {
    if (p + 3 >= in.size()) return false;  // starts before the last three bytes
    if (in[p + 2] == 3) return true;
  }
  return false;
}

std::array<uint8_t, 12> MakeFrameIv(uint32_t ssrc, uint32_t timestamp, uint32_t counter) {
  const uint32_t words[3] = {ssrc, timestamp, timestamp - (counter % 65535u)};
  std::array<uint8_t, 12> iv{};
  for (int w = 0; w < 3; ++w) {
    for (int b = 0; b < 4; ++b) iv[w * 4 + b] = static_cast<uint8_t>(words[w] >> (24 - 8 * b));
  }
  return iv;
}

bool StartsWithStartCode(std::span<const uint8_t> frame) {
  if (frame.size() >= 3 && frame[0] == 0 && frame[1] == 0 && frame[2] == 1) return true;
  return frame.size() >= 4 && frame[0] == 0 && frame[1] == 0 && frame[2] == 0 && frame[3] == 1;
}

}  // namespace webrtc
