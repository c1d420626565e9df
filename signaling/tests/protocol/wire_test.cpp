// Reading and writing rules shared by every record: failures with their texts and trails,
// skipping of unknown fields, the nesting budget, varints, one-of groups, packed lists.
#include <cmath>

#include <gtest/gtest.h>

#include "protocol/codec.h"
#include "protocol/record_info.h"
#include "test_bytes.h"
#include "zorv_rt/debug_fmt.h"
// Last: its one-letter table macros would clash with names in the headers above.
#include "protocol/describe.h"

namespace livekit_protocol {
namespace {

using testing::bytes;
using testing::cat;
using testing::hex;

struct FailureCase {
  // Becomes the suffix of the test's name, so it has to be unique in the table and made of
  // letters, digits and underscores.
  std::string name;
  Bytes payload;
  std::string message;
  std::string log_form;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FailureCase; a failing test then names its case instead of dumping raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class DecodeFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(DecodeFailure, CarriesKindTextAndTrail) {
  const FailureCase& c = GetParam();
  auto r = decode_signal_response(c.payload);
  // The streamed text is evaluated only when the assertion fails, which is when r holds a value,
  // so the dereference is valid there.
  ASSERT_FALSE(r.has_value()) << to_text(*r);
  EXPECT_EQ(r.error().message(), c.message);
  EXPECT_EQ(r.error().log_form(), c.log_form);
  EXPECT_EQ(zorv_rt::debug(r.error()), c.log_form);
}

// 101 groups nested inside each other under the unassigned field 7.
Bytes nested_groups(int depth) {
  // Opening and closing keys are pushed in equal numbers: 0x3b is field 7 with wire type 3, and
  // 0x3c the same field with wire type 4. The groups balance at any depth, so depth alone decides
  // whether the input is refused.
  Bytes out;
  for (int i = 0; i < depth; ++i) out.push_back(0x3b);
  for (int i = 0; i < depth; ++i) out.push_back(0x3c);
  return out;
}

Bytes bad_mime_type_in_join() {
  // Our writer does not check texts, which makes malformed input easy to build.
  SimulcastCodecInfo codec;
  // 0xc3 opens a two-byte sequence, but 0x28 is no continuation byte, so the text is not UTF-8.
  codec.mime_type = "\xc3\x28";
  TrackInfo track;
  track.codecs.push_back(codec);
  ParticipantInfo participant;
  participant.tracks.push_back(track);
  JoinResponse join;
  join.participant = participant;
  return encode(SignalResponse{SignalResponse::Join{join}});
}

const std::string kPrefix = "failed to decode Protobuf message: ";

// A failure while reading a top-level key has an empty stack; one inside a member starts at the
// field that failed and works outwards. A key divided by 8 gives the field number: 0x90 0x01 is
// 144, so field 18, the varint member Pong. In ScoreAsVarint, 0x62 opens field 12, 0x0a an entry
// of updates, and 0x18 is field 3 with wire type 0 where score needs 32 bits. KeyAbove32Bits holds
// 1 << 35 = 34359738368, too large for a 32-bit key.
INSTANTIATE_TEST_SUITE_P(
    Kinds, DecodeFailure,
    ::testing::Values(
        FailureCase{"KeyEndsInsideVarint", bytes({0x80}), kPrefix + "invalid varint",
                    "DecodeError { description: InvalidVarint, stack: [] }"},
        FailureCase{"ElevenByteVarint",
                    bytes({0x90, 0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}),
                    kPrefix + "SignalResponse.message: invalid varint",
                    "DecodeError { description: InvalidVarint, stack: [(\"SignalResponse\", \"message\")] }"},
        FailureCase{"TenthByteAboveOne", bytes({0x90, 0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}),
                    kPrefix + "SignalResponse.message: invalid varint",
                    "DecodeError { description: InvalidVarint, stack: [(\"SignalResponse\", \"message\")] }"},
        FailureCase{"NestingBudget", nested_groups(101), kPrefix + "recursion limit reached",
                    "DecodeError { description: RecursionLimitReached, stack: [] }"},
        FailureCase{"WireTypeSix", bytes({0x0e}), kPrefix + "invalid wire type value: 6",
                    "DecodeError { description: InvalidWireType { value: 6 }, stack: [] }"},
        FailureCase{"WireTypeSeven", bytes({0x0f}), kPrefix + "invalid wire type value: 7",
                    "DecodeError { description: InvalidWireType { value: 7 }, stack: [] }"},
        FailureCase{"KeyAbove32Bits", bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x01}),
                    kPrefix + "invalid key value: 34359738368",
                    "DecodeError { description: InvalidKey { value: 34359738368 }, stack: [] }"},
        FailureCase{"FieldNumberZero", bytes({0x02, 0x00}), kPrefix + "invalid tag value: 0",
                    "DecodeError { description: InvalidTag, stack: [] }"},
        FailureCase{"JoinAsVarint", bytes({0x08, 0x01}),
                    kPrefix + "SignalResponse.message: invalid wire type: Varint (expected LengthDelimited)",
                    "DecodeError { description: UnexpectedWireType { actual: Varint, expected: LengthDelimited }, "
                    "stack: [(\"SignalResponse\", \"message\")] }"},
        FailureCase{"ScoreAsVarint", bytes({0x62, 0x04, 0x0a, 0x02, 0x18, 0x01}),
                    kPrefix +
                        "ConnectionQualityInfo.score: ConnectionQualityUpdate.updates: SignalResponse.message: "
                        "invalid wire type: Varint (expected ThirtyTwoBit)",
                    "DecodeError { description: UnexpectedWireType { actual: Varint, expected: ThirtyTwoBit }, "
                    "stack: [(\"ConnectionQualityInfo\", \"score\"), (\"ConnectionQualityUpdate\", \"updates\"), "
                    "(\"SignalResponse\", \"message\")] }"},
        FailureCase{"LengthBeyondBuffer", bytes({0x0a, 0x05}), kPrefix + "SignalResponse.message: buffer underflow",
                    "DecodeError { description: BufferUnderflow, stack: [(\"SignalResponse\", \"message\")] }"},
        FailureCase{"FieldPastRecordLength", bytes({0x0a, 0x02, 0x22, 0x03, 'a', 'b', 'c'}),
                    kPrefix + "SignalResponse.message: delimited length exceeded",
                    "DecodeError { description: DelimitedLengthExceeded, stack: [(\"SignalResponse\", \"message\")] }"},
        FailureCase{"StrayEndGroup", bytes({0x3c}), kPrefix + "unexpected end group tag",
                    "DecodeError { description: UnexpectedEndGroupTag, stack: [] }"},
        FailureCase{"MismatchedEndGroupInRecord", bytes({0x0a, 0x04, 0xa3, 0x01, 0xac, 0x01}),
                    kPrefix + "SignalResponse.message: unexpected end group tag",
                    "DecodeError { description: UnexpectedEndGroupTag, stack: [(\"SignalResponse\", \"message\")] }"},
        FailureCase{"CandidateNotUtf8", bytes({0x22, 0x03, 0x0a, 0x01, 0xff}),
                    kPrefix +
                        "TrickleRequest.candidate_init: SignalResponse.message: invalid string value: data is not "
                        "UTF-8 encoded",
                    "DecodeError { description: InvalidString, stack: [(\"TrickleRequest\", \"candidate_init\"), "
                    "(\"SignalResponse\", \"message\")] }"},
        FailureCase{"MimeTypeDeepInJoin", bad_mime_type_in_join(),
                    kPrefix +
                        "SimulcastCodecInfo.mime_type: TrackInfo.codecs: ParticipantInfo.tracks: "
                        "JoinResponse.participant: SignalResponse.message: invalid string value: data is not UTF-8 "
                        "encoded",
                    "DecodeError { description: InvalidString, stack: [(\"SimulcastCodecInfo\", \"mime_type\"), "
                    "(\"TrackInfo\", \"codecs\"), (\"ParticipantInfo\", \"tracks\"), (\"JoinResponse\", "
                    "\"participant\"), (\"SignalResponse\", \"message\")] }"}),
    [](const auto& info) { return info.param.name; });

// Pairs with the NestingBudget row: 100 levels pass and 101 fail. Field 7 belongs to no member, so
// the decoded message stays unset.
TEST(Reading, HundredNestedGroupsStillFit) {
  auto r = decode_signal_response(nested_groups(100));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(r->message.has_value());
}

TEST(Reading, NestedRecordsSpendTheBudgetToo) {
  // Groups under the unknown field 30 of a Join: the Join level already took one.
  Bytes inner;
  // 0xf3 0x01 is 243, or 30 * 8 + 3, which opens a group; 0xf4 0x01 closes it. Both keys take two
  // bytes, so 100 of each make 400 bytes, the length written below as 0x90 0x03 (16 + 3 * 128).
  // Change the count and the length together.
  for (int i = 0; i < 100; ++i) inner.insert(inner.end(), {0xf3, 0x01});
  for (int i = 0; i < 100; ++i) inner.insert(inner.end(), {0xf4, 0x01});
  Bytes payload = cat({bytes({0x0a, 0x90, 0x03}), inner});
  auto r = decode_signal_response(payload);
  ASSERT_FALSE(r.has_value());
  // The same 100 groups that fit at the top level are one too many inside Join, and the trail
  // names message because the failure happened within that member.
  EXPECT_EQ(r.error().kind(), DecodeError::Kind::RecursionLimitReached);
  EXPECT_EQ(r.error().message(), kPrefix + "SignalResponse.message: recursion limit reached");
}

// Skipping must consume exactly the bytes of each unknown field. One byte too many or too few
// would garble the Mute that follows, which is why the known field comes last.
TEST(Reading, UnknownFieldsOfEveryWireTypeAreSkipped) {
  Bytes payload = cat({
      bytes({0xa0, 0x02, 0x96, 0x01}),                          // 36: varint
      bytes({0xa9, 0x02, 1, 2, 3, 4, 5, 6, 7, 8}),               // 37: 64 bits
      bytes({0xb2, 0x02, 0x02, 0xff, 0xfe}),                     // 38: length-delimited
      bytes({0xbd, 0x02, 1, 2, 3, 4}),                           // 39: 32 bits
      bytes({0xc3, 0x02, 0x0b, 0x08, 0x01, 0x0c, 0xc4, 0x02}),   // 40: group holding group 1
      bytes({0x3a, 0x02, 0x08, 0x01}),                           // 7: not assigned
      bytes({0x4a, 0x04, 0x0a, 0x02, 'T', '1'}),                 // Mute { sid: "T1" }
  });
  auto r = decode_signal_response(payload);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(r->message.has_value());
  EXPECT_EQ(std::get<SignalResponse::Mute>(*r->message).value.sid, "T1");
}

// The key is field 38 and the length claims 5 bytes where 1 is left. As the field is unknown, the
// text names no record or field.
TEST(Reading, UnknownFieldShorterThanItsLengthUnderflows) {
  auto r = decode_signal_response(bytes({0xb2, 0x02, 0x05, 0x01}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), kPrefix + "buffer underflow");
}

TEST(Reading, FailureTextsOfEveryKind) {
  using K = DecodeError::Kind;
  EXPECT_EQ(DecodeError(K::BufferUnderflow).message(), kPrefix + "buffer underflow");
  EXPECT_EQ(DecodeError(K::DelimitedLengthExceeded).message(), kPrefix + "delimited length exceeded");
  EXPECT_EQ(DecodeError::unexpected_wire_type(WireType::StartGroup, WireType::SixtyFourBit).message(),
            kPrefix + "invalid wire type: StartGroup (expected SixtyFourBit)");
  EXPECT_EQ(DecodeError::unexpected_wire_type(WireType::EndGroup, WireType::Varint).log_form(),
            "DecodeError { description: UnexpectedWireType { actual: EndGroup, expected: Varint }, stack: [] }");
}

// Nine bytes carry 7 bits each, 63 in all, so the tenth has room for bit 63 only. Its value 1 sets
// that bit and gives the smallest 64-bit integer, while the value 2 in the TenthByteAboveOne row
// is refused.
TEST(Reading, VarintOfTenBytesWithTopBitIsAccepted) {
  // Pong(i64::MIN): the tenth byte carries the top bit.
  auto r = decode_signal_response(bytes({0x90, 0x01, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(std::get<SignalResponse::Pong>(*r->message).value, std::numeric_limits<std::int64_t>::min());
}

TEST(Reading, ThirtyTwoBitFieldsKeepTheLowBits) {
  // MediaSectionsRequirement { num_audios: 2^32 + 7 } keeps 7.
  auto r = decode<MediaSectionsRequirement>(bytes({0x08, 0x87, 0x80, 0x80, 0x80, 0x10}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->num_audios, 7u);
}

// sid comes twice, as a and then b, with muted = 5 between them. The second sid replaces the first
// and is not appended to it.
TEST(Reading, LastScalarOccurrenceWinsAndAnyNonZeroIsTrue) {
  auto r = decode<MuteTrackRequest>(bytes({0x0a, 0x01, 'a', 0x10, 0x05, 0x0a, 0x01, 'b'}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->sid, "b");
  EXPECT_TRUE(r->muted);
}

TEST(OneOf, LaterMemberReplacesAndSameMemberMerges) {
  // Join { server_version: "a" } then Answer { sdp: "x" }: only the answer stays.
  auto r = decode_signal_response(bytes({0x0a, 0x03, 0x22, 0x01, 'a', 0x12, 0x03, 0x12, 0x01, 'x'}));
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(std::holds_alternative<SignalResponse::Answer>(*r->message));
  EXPECT_EQ(std::get<SignalResponse::Answer>(*r->message).value.sdp, "x");

  // Update twice: one update with both participant lists, in order.
  auto u = decode_signal_response(
      bytes({0x2a, 0x05, 0x0a, 0x03, 0x0a, 0x01, 'p', 0x2a, 0x05, 0x0a, 0x03, 0x0a, 0x01, 'q'}));
  ASSERT_TRUE(u.has_value());
  const auto& participants = std::get<SignalResponse::Update>(*u->message).value.participants;
  // Merging appends to the list held so far; replacing the member would leave q alone.
  ASSERT_EQ(participants.size(), 2u);
  EXPECT_EQ(participants[0].sid, "p");
  EXPECT_EQ(participants[1].sid, "q");
}

// The valid Answer read first does not rescue the message. The trail runs from the innermost
// record outwards, so front is the field that failed and back is the outermost message.
TEST(OneOf, FailedMemberFailsTheWholeMessage) {
  // Answer, then a Trickle whose candidate is not UTF-8.
  auto r = decode_signal_response(bytes({0x12, 0x03, 0x12, 0x01, 'x', 0x22, 0x03, 0x0a, 0x01, 0xc0}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().trail().front(), (std::pair<std::string_view, std::string_view>{"TrickleRequest", "candidate_init"}));
  EXPECT_EQ(r.error().trail().back(), (std::pair<std::string_view, std::string_view>{"SignalResponse", "message"}));
}

// A plain field is left out at its default, but a held one-of member must be written, or the
// reader could not tell which member was set. Ping 0 is key 0x70 (14 * 8) and value 00; the two
// empty members give a key and length 00.
TEST(OneOf, HeldMemberIsWrittenWhateverItsValue) {
  EXPECT_EQ(hex(encode(SignalRequest{SignalRequest::Ping{0}})), "70 00");
  EXPECT_EQ(hex(encode(SignalRequest{SignalRequest::PingReq{}})), "82 01 00");
  EXPECT_EQ(hex(encode(SignalResponse{SignalResponse::RefreshToken{""}})), "82 01 00");
}

// The presence of an optional record is information of its own, so it needs a key and a length
// even with nothing inside: 92 01 is 18 * 8 + 2, followed by length 00, three bytes in all.
TEST(Writing, EmptyRecordIsNoBytesButPresentNestedIsKeyAndZero) {
  EXPECT_TRUE(encode(Codec{}).empty());
  TrackInfo track;
  track.version = TimedVersion{};
  EXPECT_EQ(hex(encode(track)), "92 01 00");
  EXPECT_EQ(encoded_size(track), 3u);
}

// Negative zero compares equal to 0 and counts as the default, so its sign is lost on the wire.
// NaN is unequal to zero, so it is written. Floats go out low byte first: 0.5 is 0x3f000000 and
// appears as 00 00 00 3f.
TEST(Writing, NegativeZeroFloatIsLeftOutAndNanIsWritten) {
  EXPECT_TRUE(encode(SpeakerInfo{"", -0.0f, false}).empty());
  EXPECT_EQ(hex(encode(SpeakerInfo{"", std::nanf(""), false})), "15 00 00 c0 7f");
  EXPECT_EQ(hex(encode(SpeakerInfo{"", 0.5f, false})), "15 00 00 00 3f");
}

// 32 bits need five groups of 7. A negative enumeration value is widened to 64 bits with its sign,
// which takes ten groups: nine ff and a final 01.
TEST(Writing, Uint32TakesAtMostFiveBytesAndNegativeEnumTen) {
  EXPECT_EQ(hex(encode(MediaSectionsRequirement{0xffffffffu, 0})), "08 ff ff ff ff 0f");
  LeaveRequest leave;
  leave.reason = static_cast<DisconnectReason>(-1);
  EXPECT_EQ(hex(encode(leave)), "10 ff ff ff ff ff ff ff ff ff 01");
}

// A key is the field number times 8 plus the wire type, so number 16 gives at least 128, which no
// longer fits in 7 bits. Here 23 * 8 + 2 = 186 is written as ba 01.
TEST(Writing, KeysOfFieldsFrom16TakeTwoBytes) {
  EXPECT_EQ(hex(encode(SignalRequest{SignalRequest::GetDataBlob{}})), "ba 01 00");
}

// Key aa 01 is field 21 as a packed run with a byte count; a8 01 is the same field holding a
// single varint. The reader takes both, and the writer produces the packed form.
TEST(PackedLists, PackedAndUnpackedDecodeAlikeAndWritePacked) {
  auto packed = decode<ParticipantInfo>(bytes({0xaa, 0x01, 0x02, 0x01, 0x02}));
  auto unpacked = decode<ParticipantInfo>(bytes({0xa8, 0x01, 0x01, 0xa8, 0x01, 0x02}));
  ASSERT_TRUE(packed && unpacked);
  std::vector<ClientCapability> expected{ClientCapability::CapPacketTrailer, ClientCapability::CapCompressionDeflateRaw};
  EXPECT_EQ(packed->capabilities, expected);
  EXPECT_EQ(unpacked->capabilities, expected);
  EXPECT_EQ(hex(encode(*unpacked)), "aa 01 02 01 02");

  // Both forms in one message append to the same list in the order they arrive: 2 from the packed
  // run, then 1.
  auto mixed = decode<ParticipantInfo>(bytes({0xaa, 0x01, 0x01, 0x02, 0xa8, 0x01, 0x01}));
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->capabilities, (std::vector<ClientCapability>{ClientCapability::CapCompressionDeflateRaw,
                                                                ClientCapability::CapPacketTrailer}));
}

// 0xad 0x01 is field 21 with wire type 5. The list accepts packed runs too, yet the text names
// Varint, the type of its elements, and not LengthDelimited.
TEST(PackedLists, OtherWireTypeNamesVarintAsExpected) {
  auto r = decode<ParticipantInfo>(bytes({0xad, 0x01, 1, 2, 3, 4}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kPrefix + "ParticipantInfo.capabilities: invalid wire type: ThirtyTwoBit (expected Varint)");
}

// The byte that finishes the varint is present in the buffer, so this is no underflow; the read
// crossed the end that the run declared.
TEST(PackedLists, RunPastItsByteCountExceedsTheLength) {
  // Packed run of 1 byte whose varint continues into the next byte.
  auto r = decode<ParticipantInfo>(bytes({0xaa, 0x01, 0x01, 0x81, 0x01}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kPrefix + "ParticipantInfo.capabilities: delimited length exceeded");
}

// Records of every nesting shape the writer takes sizes for: a singular record (left out at
// its default, as no protocol record has one), a present optional one, lists of records,
// a packed list and a map with record values. Tables are out of number order on purpose.
struct Leaf {
  std::int32_t n = 0;
  ZORV_PROTO_RECORD(Leaf);
};
struct Holder {
  Leaf leaf{};
  std::vector<std::int32_t> packed{};
  std::optional<Leaf> present{};
  ZORV_PROTO_RECORD(Holder);
};
struct Tree {
  std::optional<Holder> first{};
  std::vector<Holder> rest{};
  std::map<std::string, Holder> named{};
  std::uint32_t tail = 0;
  ZORV_PROTO_RECORD(Tree);
};
// Records must still be written by ascending field number: the last case below starts its parts
// with 0a, 12, 1a and 48, fields 1, 2, 3 and 9, although the Tree table lists 9 first.
ZORV_DESCRIBE(Leaf, "Leaf", F(n, 1))
ZORV_DESCRIBE(Holder, "Holder", F(present, 3), F(leaf, 1), F(packed, 2))
ZORV_DESCRIBE(Tree, "Tree", F(tail, 9), F(named, 3), F(first, 1), F(rest, 2))

TEST(Writing, NestedRecordsAreSizedOnceAndWrittenInNumberOrder) {
  struct Case {
    const char* name;
    Tree tree;
    std::string hex;
  };
  // In the third row 0a 04 opens first with 4 bytes, 0a 02 opens leaf with 2, and 08 05 is n = 5.
  // In the last row -1 takes ten bytes, so leaf has 11 (0b) and its holder 13 (0d). The first two
  // rows give equal bytes because a singular record at its default is left out, while an empty
  // optional record or map value keeps its key and length, as in 1a 00 and 12 00.
  const Case cases[] = {
      {"present empty", Tree{.first = Holder{}}, "0a 00"},
      {"present, its singular record at the default", Tree{.first = Holder{.leaf = Leaf{0}}}, "0a 00"},
      {"present, its singular record set", Tree{.first = Holder{.leaf = Leaf{5}}}, "0a 04 0a 02 08 05"},
      {"every shape after an empty record that held a default one",
       Tree{.first = Holder{},
            .rest = {Holder{.packed = {1, 300}}, Holder{.present = Leaf{}}, Holder{.leaf = Leaf{-1}}},
            .named = {{"a", Holder{}}, {"b", Holder{.leaf = Leaf{2}}}},
            .tail = 7},
       "0a 00 "
       "12 05 12 03 01 ac 02 "
       "12 02 1a 00 "
       "12 0d 0a 0b 08 ff ff ff ff ff ff ff ff ff 01 "
       "1a 05 0a 01 61 12 00 "
       "1a 09 0a 01 62 12 04 0a 02 08 02 "
       "48 07"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = encode(c.tree);
    EXPECT_EQ(hex(b), c.hex);
    EXPECT_EQ(encoded_size(c.tree), b.size());
    auto back = decode<Tree>(b);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    // Fields left out at their defaults have to read back as those defaults, or this comparison
    // fails.
    EXPECT_TRUE(*back == c.tree) << to_text(*back);
  }
}

// Checks sizes and round trip over 40000 nested records. The small message encoded afterwards must
// give the same bytes as in the table above, so nothing of the large one may carry over into the
// next call.
TEST(Writing, AMessageOfManyRecordsEncodesAndTheNextOneToo) {
  Tree big;
  for (int i = 0; i < 40000; ++i) big.rest.push_back(Holder{.leaf = Leaf{i % 100}, .packed = {i}});
  Bytes b = encode(big);
  EXPECT_EQ(encoded_size(big), b.size());
  auto back = decode<Tree>(b);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_TRUE(*back == big);
  EXPECT_EQ(hex(encode(Tree{.first = Holder{.leaf = Leaf{5}}})), "0a 04 0a 02 08 05");
}

TEST(Utf8, ValidatorFollowsTheStandard) {
  auto ok = [](std::string_view s) {
    return wire::is_utf8(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  EXPECT_TRUE(ok("plain ascii text of some length"));
  EXPECT_TRUE(ok("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));
  EXPECT_FALSE(ok("\xc0\xaf"));          // overlong
  EXPECT_FALSE(ok("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(ok("\xf4\x90\x80\x80"));  // above U+10FFFF
  // Eight plain bytes come first, so the check has to reach the tail, where a three-byte sequence
  // has only two of its bytes.
  EXPECT_FALSE(ok("abcdefgh\xe2\x82"));  // cut short
  EXPECT_FALSE(ok("\x80"));
}

}  // namespace
}  // namespace livekit_protocol
