// AV1 access units: the LEB128 reader, OBU listing and the three wrappings (IVF, Annex B, plain
// OBUs with temporal delimiters) brought to the same low-overhead form, checked by decoding the
// result of a real libaom stream with dav1d.
#include <gtest/gtest.h>

#include <dav1d/dav1d.h>

#include <cstring>

#include "video_coding/av1_access_unit.h"
#include "video_test_support.h"

namespace {

using namespace livekit_ffi;
using video_test::Bytes;

// Writes seven bits per byte, lowest group first, and sets the top bit on each byte except the
// last. The do-while makes zero come out as one byte, 0x00, where a plain while would write
// nothing. For example 300 leaves 0x2c with more to come, so 0xac, then 0x02.
Bytes leb128(uint64_t v) {
  Bytes out;
  do {
    uint8_t b = v & 0x7f;
    v >>= 7;
    if (v) b |= 0x80;
    out.push_back(b);
  } while (v);
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The four sample OBUs follow the AV1 header layout: the type sits in bits 3 to 6, 0x04 flags an
// extension byte and 0x02 a size field. So 0x12 is type 2 with size 0, 0x0a type 1 with size 3,
// 0x32 type 6 with size 2 and 0x7a type 15 with size 1. The stated size counts the payload only,
// not the header or the size byte.
const Bytes kTd = {0x12, 0x00};
const Bytes kSeq = {0x0a, 0x03, 0x01, 0x02, 0x03};
const Bytes kFrame = {0x32, 0x02, 0xaa, 0xbb};
const Bytes kPadding = {0x7a, 0x01, 0x00};

TEST(Av1Leb128, Cases) {
  struct Case {
    Bytes bytes;
    bool ok;
    uint64_t value;
    size_t end;
  };
  // In the third row eight bytes supply 56 one bits and the ninth adds bit 56, which gives
  // 0x01ffffffffffffff. The fourth row still has its continuation bit set in the ninth byte and is
  // refused there. The last two rows run out of input before a final byte is seen.
  const Case cases[] = {
      {{0x05}, true, 5, 1},
      {{0x80, 0x01}, true, 128, 2},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, true, 0x01ffffffffffffffull, 9},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x81}, false, 0, 9},
      {{0x80}, false, 0, 1},
      {{}, false, 0, 0},
  };
  for (const auto& c : cases) {
    size_t pos = 0;
    // 77 is the value of no case, so a reader that wrote to its output before failing would be
    // caught.
    uint64_t value = 77;
    EXPECT_EQ(read_leb128(c.bytes.data(), c.bytes.size(), pos, value), c.ok);
    EXPECT_EQ(value, c.ok ? c.value : 77u);  // untouched on failure
    // The position moves past the bytes read even on failure, so a caller that wants to try again
    // must keep its own copy of the start.
    EXPECT_EQ(pos, c.end);
  }
}

TEST(Av1Obus, ListingLeavesOutDelimitersAndPadding) {
  // The parts lie at offsets 0, 2, 7 and 10, with lengths 2, 5, 3 and 4. That is where the offsets
  // 2 and 10 below come from.
  const Bytes unit = cat({kTd, kSeq, kPadding, kFrame});
  const auto list = list_av1_obus(unit);
  ASSERT_EQ(list.size(), 2u);
  // The first three values are offset, size and type. The size covers the whole OBU: one header
  // byte, one size byte and three payload bytes make 5.
  EXPECT_EQ(list[0], (Av1ObuEntry{2, 5, 1, true}));
  EXPECT_EQ(list[1], (Av1ObuEntry{10, 4, 6, true}));
  EXPECT_TRUE(av1_has_sequence_header(unit));
  EXPECT_FALSE(av1_has_obus(cat({kTd, kPadding})));
  // Without a size field an OBU swallows the rest.
  const Bytes unsized = cat({{0x30, 0x11, 0x22}, kFrame});
  // The header 0x30 is type 6 without the size flag, so the entry covers its own 3 bytes and the 4
  // of kFrame, 7 in all, and kFrame gets no entry of its own.
  ASSERT_EQ(list_av1_obus(unsized).size(), 1u);
  EXPECT_EQ(list_av1_obus(unsized)[0].size, unsized.size());
  // A size beyond the data fails the whole listing.
  EXPECT_TRUE(list_av1_obus(cat({kSeq, {0x32, 0x09, 0x00}})).empty());
  EXPECT_TRUE(list_av1_obus(Bytes{0x34}).empty());  // extension flag without its byte
}

TEST(Av1Obus, DropRebuildsWithoutIgnoredObus) {
  Bytes unit = cat({kTd, kSeq, kFrame});
  // The result tells whether anything was removed. False on the second call means the unit was
  // already in its final form, not that something failed.
  EXPECT_TRUE(drop_ignored_av1_obus(unit));
  EXPECT_EQ(unit, cat({kSeq, kFrame}));
  EXPECT_FALSE(drop_ignored_av1_obus(unit));
}

TEST(Av1Obus, SequenceHeaderExtractAndPrepend) {
  Bytes header;
  const Bytes key = cat({kTd, kSeq, kFrame});
  // The extracted header is the complete OBU with its header and size bytes, which is why it can
  // be put in front of another unit unchanged.
  ASSERT_TRUE(extract_av1_sequence_header(key.data(), key.size(), header));
  EXPECT_EQ(header, kSeq);
  Bytes bare = kFrame;
  prepend_av1_sequence_header(bare, header);
  EXPECT_EQ(bare, cat({kSeq, kFrame}));
  Bytes already = cat({kSeq, kFrame});
  // A unit that already has a sequence header keeps its own. The different header offered here
  // would show up if it were added or swapped in.
  prepend_av1_sequence_header(already, Bytes{0x0a, 0x00});
  EXPECT_EQ(already, cat({kSeq, kFrame}));
}

TEST(Av1Ivf, Headers) {
  // An IVF file header is 32 bytes long and starts with the signature. The zeros in the remaining
  // fields show that stripping does not depend on them.
  Bytes file_header(32, 0);
  std::memcpy(file_header.data(), "DKIF", 4);
  Bytes only = file_header;
  strip_ivf_headers(only);
  EXPECT_TRUE(only.empty());

  Bytes zero_frame = cat({file_header, Bytes(12, 0), kFrame});
  strip_ivf_headers(zero_frame);
  EXPECT_EQ(zero_frame, cat({Bytes(12, 0), kFrame}));  // n = 0 keeps the frame header

  // The first four bytes hold the payload length in little-endian order, here 4, and the next
  // eight the timestamp. The length matches what follows, so all 12 bytes go.
  Bytes frame_header = {uint8_t(kFrame.size()), 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  Bytes framed = cat({frame_header, kFrame});
  EXPECT_TRUE(strip_ivf_frame_header(framed));
  EXPECT_EQ(framed, kFrame);
}

TEST(Av1AnnexB, ConversionAndRefusals) {
  // Annex B nests three lengths: temporal unit, frame unit, OBU. Here the two OBUs with their
  // lengths take 3 + 5 = 8 bytes, the frame unit 9 and the temporal unit 10: 09 08 02 12 00 04 32
  // 02 aa bb. The OBUs keep their own size fields, so removing the three kinds of length leaves
  // the plain form, delimiter included.
  const Bytes obus = cat({leb128(kTd.size()), kTd, leb128(kFrame.size()), kFrame});
  const Bytes frame_unit = cat({leb128(obus.size()), obus});
  const Bytes tu = cat({leb128(frame_unit.size()), frame_unit});
  Bytes out;
  ASSERT_TRUE(convert_av1_annexb(tu.data(), tu.size(), out));
  EXPECT_EQ(out, cat({kTd, kFrame}));

  // The outer length claims 10 bytes where 9 follow. The in-place overload must then leave its
  // buffer as it was, so that the caller can still try the data as another wrapping.
  Bytes short_tu = cat({leb128(frame_unit.size() + 1), frame_unit});
  const Bytes before = short_tu;
  EXPECT_FALSE(convert_av1_annexb(short_tu));
  EXPECT_EQ(short_tu, before);

  // The bytes come out as 02 01 00: a temporal unit of 2 bytes, a frame unit of 1 byte and an OBU
  // length of 0. Such an OBU has no room even for its header byte, so the unit is refused.
  const Bytes empty_obu = cat({leb128(1), {0x00}});
  const Bytes bad = cat({leb128(empty_obu.size()), empty_obu});
  Bytes out2;
  EXPECT_FALSE(convert_av1_annexb(bad.data(), bad.size(), out2));
}

// A real stream, its temporal units in three wrappings.
struct Av1Stream {
  std::vector<Bytes> plain;  // low-overhead, with temporal delimiters
  Bytes ivf_file;
};

// Encodes a test pattern with ffmpeg and splits the file into its frames. If the command fails the
// stream comes back empty, and the caller's check on the number of units reports it.
Av1Stream make_av1_stream(int frames) {
  video_test::TempDir dir;
  const auto ivf = dir / "stream.ivf";
  const std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=160x96:rate=30 -frames:v " +
                          std::to_string(frames) + " -c:v libaom-av1 -cpu-used 8 -usage realtime -f ivf " + ivf.string();
  Av1Stream stream;
  if (!video_test::run(cmd)) return stream;
  stream.ivf_file = video_test::read_file(ivf);
  size_t p = 32;
  while (p + 12 <= stream.ivf_file.size()) {
    // The length is little-endian. The top byte is widened to unsigned before its shift, since a
    // byte of 0x80 or more shifted by 24 would not fit in an int.
    const uint32_t n = stream.ivf_file[p] | stream.ivf_file[p + 1] << 8 | stream.ivf_file[p + 2] << 16 |
                       uint32_t(stream.ivf_file[p + 3]) << 24;
    stream.plain.emplace_back(stream.ivf_file.begin() + p + 12, stream.ivf_file.begin() + p + 12 + n);
    p += 12 + n;
  }
  return stream;
}

// Puts all OBUs of a unit into a single frame unit, each behind its length and with its own size
// field kept. The listing skips the temporal delimiter, so it is added again by hand as the first
// OBU.
Bytes to_annexb(const Bytes& plain) {
  Bytes frame_unit_body;
  for (const auto& obu : list_av1_obus(plain)) {
    const Bytes one(plain.begin() + obu.offset, plain.begin() + obu.offset + obu.size);
    frame_unit_body = cat({frame_unit_body, leb128(one.size()), one});
  }
  const Bytes td_unit = cat({leb128(kTd.size()), kTd});
  const Bytes body = cat({td_unit, frame_unit_body});
  const Bytes frame_unit = cat({leb128(body.size()), body});
  return cat({leb128(frame_unit.size()), frame_unit});
}

// Returns the number of pictures, or -1 if the decoder cannot be opened or rejects data. Width and
// height are those of the last picture and stay untouched when there is none.
int decode_with_dav1d(const std::vector<Bytes>& units, int& width, int& height) {
  Dav1dSettings settings;
  dav1d_default_settings(&settings);
  // One thread and a frame delay of one keep dav1d from holding pictures back to decode frames in
  // parallel.
  settings.n_threads = 1;
  settings.max_frame_delay = 1;
  Dav1dContext* ctx = nullptr;
  if (dav1d_open(&ctx, &settings) != 0) return -1;
  int pictures = 0;
  auto drain = [&] {
    Dav1dPicture pic{};
    while (dav1d_get_picture(ctx, &pic) == 0) {
      ++pictures;
      width = pic.p.w;
      height = pic.p.h;
      dav1d_picture_unref(&pic);
    }
  };
  for (const auto& unit : units) {
    Dav1dData data{};
    uint8_t* buf = dav1d_data_create(&data, unit.size());
    std::memcpy(buf, unit.data(), unit.size());
    // dav1d lowers data.sz as it consumes input. EAGAIN means it takes no more until pictures are
    // fetched, so the loop drains and sends the rest again. On a real error the unread data still
    // belongs to this function and must be released.
    while (data.sz > 0) {
      const int r = dav1d_send_data(ctx, &data);
      if (r != 0 && r != DAV1D_ERR(EAGAIN)) {
        dav1d_data_unref(&data);
        dav1d_close(&ctx);
        return -1;
      }
      drain();
    }
  }
  drain();
  dav1d_close(&ctx);
  return pictures;
}

TEST(Av1AccessUnits, AllWrappingsOfARealStreamNormaliseAlikeAndDecode) {
  const auto stream = make_av1_stream(6);
  ASSERT_EQ(stream.plain.size(), 6u);
  std::vector<Bytes> normalised;
  for (size_t i = 0; i < stream.plain.size(); ++i) {
    Bytes plain = stream.plain[i];
    normalize_av1_access_unit(plain);
    EXPECT_FALSE(plain.empty());
    // The listing leaves out delimiters and padding, so its sizes add up to the unit's length only
    // if none of them, and no stray bytes, remain.
    EXPECT_EQ(plain.size(), [&] {
      uint64_t sum = 0;
      for (const auto& obu : list_av1_obus(plain)) sum += obu.size;
      return sum;
    }());

    Bytes ivf(stream.plain[i]);
    const uint32_t n = static_cast<uint32_t>(ivf.size());
    Bytes frame_header = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24), uint8_t(i), 0, 0, 0, 0, 0, 0, 0};
    ivf = cat({frame_header, ivf});
    // Only the first unit gets the file header, as when a file is read piece by piece, so both
    // forms go through normalisation.
    if (i == 0) ivf = cat({Bytes(stream.ivf_file.begin(), stream.ivf_file.begin() + 32), ivf});
    normalize_av1_access_unit(ivf);
    EXPECT_EQ(ivf, plain) << "IVF unit " << i;

    Bytes annexb = to_annexb(stream.plain[i]);
    normalize_av1_access_unit(annexb);
    EXPECT_EQ(annexb, plain) << "Annex B unit " << i;

    for (const auto& obu : list_av1_obus(plain)) EXPECT_NE(obu.type, kAv1ObuTemporalDelimiter);
    normalised.push_back(plain);
  }
  // The decoder can only start from a sequence header, so the first unit must have kept its own.
  EXPECT_TRUE(av1_has_sequence_header(normalised[0]));
  int width = 0, height = 0;
  EXPECT_EQ(decode_with_dav1d(normalised, width, height), 6);
  EXPECT_EQ(width, 160);
  EXPECT_EQ(height, 96);
}

}  // namespace
