// gzip and URL-safe Base64 for the join query of path version 1.
#include <zlib.h>

#include <cstring>

#include "client/join_request.h"

namespace livekit::signal_client {

std::optional<std::string> gzip_compress(std::string_view data) {
  // Deflate with no zlib wrapper; the gzip header and trailer are written here so the
  // header is exactly 1f 8b 08 00 00000000 00 ff.
  z_stream z{};
  // Negative window bits select raw deflate, so zlib writes no header of its own.
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  // The length is given because the literal holds zero bytes; without it the string would end
  // after three.
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  size_t header = out.size();
  // Room for the worst case lets the single Z_FINISH call complete; the unused part is cut off
  // afterwards.
  out.resize(header + deflateBound(&z, static_cast<uLong>(data.size())));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data() + header);
  z.avail_out = static_cast<uInt>(out.size() - header);
  int rc = deflate(&z, Z_FINISH);
  size_t produced = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  out.resize(header + produced);
  // The trailer covers the uncompressed data and is written low byte first: a length of 258
  // becomes 02 01 00 00.
  uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  uint32_t isize = static_cast<uint32_t>(data.size());
  for (uint32_t v : {crc, isize})
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

std::optional<std::string> gzip_decompress(std::string_view data) {
  z_stream z{};
  if (inflateInit2(&z, 16 + 15) != Z_OK) return std::nullopt;
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  char buf[4096];
  // Each round drains up to 4096 bytes. Truncated input ends in Z_BUF_ERROR and yields nullopt,
  // not the partial text.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
}

// "Man" gives "TWFu"; the shorter "Ma" and "M" give "TWE=" and "TQ==", so the length is always a
// multiple of four.
std::string base64url_encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Through unsigned char, or a byte such as 0xFF would be sign-extended and overwrite its
  // neighbours in v.
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Collects six bits per character and emits a byte once eight are there. "TQ==" brings 12 bits:
// the upper eight are 0x4D, 'M', and the last four are dropped.
std::optional<std::string> base64url_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '=') {
      // Padding may start only at one of the last two characters.
      if (i + 2 < text.size()) return std::nullopt;
      break;
    }
    const char* p = std::strchr(kAlphabet, c);
    // strchr also finds the terminating zero, so a NUL in the text needs its own test.
    if (!p || c == '\0') return std::nullopt;
    acc = acc << 6 | static_cast<uint32_t>(p - kAlphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

}  // namespace livekit::signal_client
