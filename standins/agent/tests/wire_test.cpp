// The frame codec: what a sender encodes decodes to the same fields, and
// every malformed header or delivery body is refused with its own reason.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kvex_wire.h"

namespace {

using kvex_wire::Error;
using Bytes = std::vector<uint8_t>;

// Exercises the frame codec in memory, without sockets or an agent. Round-trip tests encode a
// frame, decode its header, and hand the body length found there to the matching body decoder.
// Rejection tests copy one good frame per table row, damage the copy and expect one particular
// error. Literal byte arrays pin the layout as well, since a round trip alone would still pass if
// encoder and decoder shared the same mistake.
Bytes pac_of(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) {
    // Because 131 is odd, the pattern passes through all 256 byte values before it repeats. It
    // starts 7, 138, 13, so a payload shifted by a byte does not compare equal.
    b[i] = static_cast<uint8_t>((i * 131) + 7);
  }
  return b;
}

TEST(KvexWire, DeliveryRoundTrip) {
  struct Case {
    std::string client;
    int32_t authtime;
    int32_t endtime;
    size_t pac_size;
  };
  // The rows cover both ends of the signed time range, an empty PAC, a name with non-ASCII bytes,
  // and the longest name together with the largest default PAC, which fills a body to exactly
  // kDefaultMaxBody.
  const std::vector<Case> cases = {
      {"alice@EXAMPLE.ORG", 1700000000, 1700036000, 144},
      {"a", INT32_MIN, INT32_MAX, 0},
      {"host/server.example.org@EXAMPLE.ORG", -1, 0, 1},
      {std::string(kvex_wire::kMaxNameLength, 'n'), 0, 1,
       kvex_wire::kDefaultMaxPac},
      {"\xc3\xa9l\xc3\xa8ve@R", 5, 6, 48000},
  };
  for (const Case &c : cases) {
    // The name is cut to 40 bytes so that the longest one does not flood the failure output.
    SCOPED_TRACE(c.client.substr(0, 40) + " / " + std::to_string(c.pac_size));
    const Bytes pac = pac_of(c.pac_size);
    const Bytes frame =
        kvex_wire::delivery_frame(c.client, c.authtime, c.endtime, pac);
    ASSERT_EQ(frame.size(),
              kvex_wire::kHeaderSize +
                  kvex_wire::delivery_body_length(c.client.size(), c.pac_size));
    kvex_wire::Header h;
    ASSERT_EQ(kvex_wire::decode_header(frame.data(), frame.size(),
                                       kvex_wire::kDefaultMaxBody, &h),
              Error::Ok);
    EXPECT_EQ(h.type, kvex_wire::FrameType::Delivery);
    ASSERT_EQ(h.body_length, frame.size() - kvex_wire::kHeaderSize);
    kvex_wire::Delivery d;
    ASSERT_EQ(kvex_wire::decode_delivery(frame.data() + kvex_wire::kHeaderSize,
                                         h.body_length, &d),
              Error::Ok);
    EXPECT_EQ(d.client, c.client);
    EXPECT_EQ(d.authtime, c.authtime);
    EXPECT_EQ(d.endtime, c.endtime);
    // This must stop the test on a mismatch, because the next check reads pac_length bytes through
    // d.pac.
    ASSERT_EQ(d.pac_length, c.pac_size);
    EXPECT_EQ(Bytes(d.pac, d.pac + d.pac_length), pac);
  }
}

// The layout is a contract with the agent: pin the bytes of one frame.
TEST(KvexWire, DeliveryBytesAreBigEndianAsDocumented) {
  // The body length of 20 is 4 for the name length, 2 for the name, 4 for each time, 4 for the PAC
  // length and 2 for the PAC. The end time of -2 goes out in two's complement as FF FF FF FE.
  const Bytes frame =
      kvex_wire::delivery_frame("ab", 0x01020304, -2, Bytes{0xAA, 0xBB});
  const Bytes expected = {'Q',  'K',  'V',  'X',  0, 3,   0,   0, 0,    0,   0,
                          20,   0,    0,    0,    2, 'a', 'b', 1, 2,    3,   4,
                          0xFF, 0xFF, 0xFF, 0xFE, 0, 0,   0,   2, 0xAA, 0xBB};
  EXPECT_EQ(frame, expected);
}

TEST(KvexWire, ControlFramesRoundTrip) {
  const Bytes hello = kvex_wire::hello_frame(1, 21);
  kvex_wire::Header h;
  // The body limit is 0, yet a hello with a body must pass: control frames have fixed sizes and
  // are not held to the caller's limit. The client relies on this when it decodes the agent's
  // answer with a limit of 0.
  ASSERT_EQ(kvex_wire::decode_header(hello.data(), hello.size(), 0, &h),
            Error::Ok);
  EXPECT_EQ(h.type, kvex_wire::FrameType::Hello);
  kvex_wire::Hello parsed;
  ASSERT_EQ(kvex_wire::decode_hello(hello.data() + kvex_wire::kHeaderSize,
                                    h.body_length, &parsed),
            Error::Ok);
  EXPECT_EQ(parsed.protocol, 1);
  EXPECT_EQ(parsed.channel, 21);

  uint8_t ack[kvex_wire::kHeaderSize + kvex_wire::kAckBodySize];
  kvex_wire::encode_ack(ack, kvex_wire::AckStatus::RecordedUnparsed);
  ASSERT_EQ(kvex_wire::decode_header(ack, sizeof ack, 0, &h), Error::Ok);
  EXPECT_EQ(h.type, kvex_wire::FrameType::Ack);
  // Starts at a value the frame does not carry, so a decoder that returned Ok without storing the
  // status would be caught.
  uint32_t status = 99;
  ASSERT_EQ(kvex_wire::decode_ack(ack + kvex_wire::kHeaderSize, h.body_length,
                                  &status),
            Error::Ok);
  EXPECT_EQ(status, 1U);

  // The refusal is a contract with every client: pin its bytes.
  uint8_t refused[kvex_wire::kHeaderSize + kvex_wire::kRefusedBodySize];
  kvex_wire::encode_refused(refused, kvex_wire::RefuseReason::NotAllowed);
  const Bytes expected = {'Q', 'K', 'V', 'X', 0, 5, 0, 0,
                          0,   0,   0,   4,   0, 0, 0, 1};
  EXPECT_EQ(Bytes(refused, refused + sizeof refused), expected);
  ASSERT_EQ(kvex_wire::decode_header(refused, sizeof refused, 0, &h),
            Error::Ok);
  EXPECT_EQ(h.type, kvex_wire::FrameType::Refused);
  uint32_t reason = 0;
  ASSERT_EQ(kvex_wire::decode_refused(refused + kvex_wire::kHeaderSize,
                                      h.body_length, &reason),
            Error::Ok);
  EXPECT_EQ(reason, 1U);
  // A body of 3 bytes is one short of the 4-byte reason, so the body decoder has to check the
  // length it is given even after the header passed.
  EXPECT_EQ(
      kvex_wire::decode_refused(refused + kvex_wire::kHeaderSize, 3, &reason),
      Error::BadBodyLength);
}

TEST(KvexWire, MalformedHeadersAreRefused) {
  // The body is 123 bytes: 16 of fixed fields, 7 of name and 100 of PAC. A limit of 122 must
  // therefore refuse this frame and 123 must accept it.
  const Bytes good = kvex_wire::delivery_frame("alice@R", 1, 2, pac_of(100));
  struct Case {
    const char *what;
    std::function<void(Bytes &)> mutate;
    uint32_t max_body;
    Error expected;
  };
  // Bytes 0 to 3 hold the magic, 4 and 5 the type, 6 and 7 the reserved field, and 8 to 11 the
  // body length. Types 0 and 6 lie just outside the valid 1 to 5. Setting byte 4 turns type 3 into
  // 259, which a decoder looking only at the low byte would take for a delivery. A delivery length
  // of 15 is one below the 16 fixed bytes.
  const std::vector<Case> cases = {
      {"wrong magic", [](Bytes &b) { b[0] = 'X'; }, 4096, Error::BadMagic},
      {"magic byte-swapped", [](Bytes &b) { std::swap(b[0], b[3]); }, 4096,
       Error::BadMagic},
      {"type 0", [](Bytes &b) { b[5] = 0; }, 4096, Error::BadType},
      {"type 6", [](Bytes &b) { b[5] = 6; }, 4096, Error::BadType},
      {"refused with an empty body",
       [](Bytes &b) {
         b[5] = 5;
         kvex_wire::put_u32(b.data() + 8, 0);
       },
       4096, Error::BadBodyLength},
      {"type in high byte", [](Bytes &b) { b[4] = 1; }, 4096, Error::BadType},
      {"reserved set", [](Bytes &b) { b[7] = 1; }, 4096, Error::BadReserved},
      {"body one over the limit", [](Bytes &) {}, 100 + 16 + 7 - 1,
       Error::TooLarge},
      {"body length 4 GiB - 1",
       [](Bytes &b) { kvex_wire::put_u32(b.data() + 8, UINT32_MAX); },
       kvex_wire::kDefaultMaxBody, Error::TooLarge},
      {"delivery body below its fixed part",
       [](Bytes &b) { kvex_wire::put_u32(b.data() + 8, 15); }, 4096,
       Error::BadBodyLength},
      {"hello with a 9-byte body",
       [](Bytes &b) {
         b[5] = 1;
         kvex_wire::put_u32(b.data() + 8, 9);
       },
       4096, Error::BadBodyLength},
      {"welcome with a body",
       [](Bytes &b) {
         b[5] = 2;
         kvex_wire::put_u32(b.data() + 8, 1);
       },
       4096, Error::BadBodyLength},
      {"ack with a 0-byte body",
       [](Bytes &b) {
         b[5] = 4;
         kvex_wire::put_u32(b.data() + 8, 0);
       },
       4096, Error::BadBodyLength},
      {"header cut short", [](Bytes &b) { b.resize(11); }, 4096, Error::Short},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes b = good;
    c.mutate(b);
    kvex_wire::Header h;
    // The decoder is given at most the 12 header bytes, as a receiver has them before the body
    // arrives. The minimum matters for the row cut to 11 bytes, where passing 12 would read past
    // the vector's contents.
    EXPECT_EQ(kvex_wire::decode_header(
                  b.data(), std::min(b.size(), kvex_wire::kHeaderSize),
                  c.max_body, &h),
              c.expected);
  }
  // Exactly at the limit is still accepted.
  kvex_wire::Header h;
  EXPECT_EQ(
      kvex_wire::decode_header(good.data(), good.size(), 100 + 16 + 7, &h),
      Error::Ok);
}

TEST(KvexWire, DeliveryBodiesWhoseLengthsLieAreRefused) {
  const Bytes good = kvex_wire::delivery_frame("alice@R", 1, 2, pac_of(100));
  const size_t name_at = kvex_wire::kHeaderSize; // name length
  // Skips the name length (4), the name alice@R (7) and the two times (8), which puts the PAC
  // length at offset 31 of the frame.
  const size_t pac_len_at = kvex_wire::kHeaderSize + 4 + 7 + 8;
  struct Case {
    const char *what;
    std::function<void(Bytes &)> mutate;
    Error expected;
  };
  // The PAC must end exactly where the body does, so one byte more or less is refused either way.
  // A name length of 6 moves every later field one byte forward: the PAC length is then read from
  // the last byte of the end time and three zero bytes, giving 0x02000000, far more than is left.
  const std::vector<Case> cases = {
      {"name length 0",
       [&](Bytes &b) { kvex_wire::put_u32(b.data() + name_at, 0); },
       Error::BadNameLength},
      {"name length past the body",
       [&](Bytes &b) { kvex_wire::put_u32(b.data() + name_at, 200); },
       Error::BadNameLength},
      {"name length huge",
       [&](Bytes &b) { kvex_wire::put_u32(b.data() + name_at, UINT32_MAX); },
       Error::BadNameLength},
      {"name length one short",
       [&](Bytes &b) { kvex_wire::put_u32(b.data() + name_at, 6); },
       Error::BadPacLength},
      {"name with a NUL byte", [&](Bytes &b) { b[name_at + 4 + 3] = 0; },
       Error::BadName},
      {"PAC length one more",
       [&](Bytes &b) { kvex_wire::put_u32(b.data() + pac_len_at, 101); },
       Error::BadPacLength},
      {"PAC length one less",
       [&](Bytes &b) { kvex_wire::put_u32(b.data() + pac_len_at, 99); },
       Error::BadPacLength},
      {"PAC length wraps the body",
       [&](Bytes &b) {
         // Added in 32 bits to the 23 other bytes of the body, this length wraps round to 12 and
         // would seem to fit.
         kvex_wire::put_u32(b.data() + pac_len_at, UINT32_MAX - 10);
       },
       Error::BadPacLength},
      {"body cut before the PAC ends", [](Bytes &b) { b.pop_back(); },
       Error::BadPacLength},
      {"trailing byte after the PAC", [](Bytes &b) { b.push_back(0); },
       Error::BadPacLength},
      {"body shorter than the fixed part",
       [](Bytes &b) { b.resize(kvex_wire::kHeaderSize + 15); }, Error::Short},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes b = good;
    c.mutate(b);
    kvex_wire::Delivery d;
    // The length passed is the buffer's real size and not the header's field, which still says 123
    // after a row has added or removed bytes.
    EXPECT_EQ(kvex_wire::decode_delivery(b.data() + kvex_wire::kHeaderSize,
                                         b.size() - kvex_wire::kHeaderSize, &d),
              c.expected);
  }
  // Built separately because a length this large written into the short frame could be refused
  // merely for running past the body, without testing the name limit itself.
  const Bytes too_long_name = kvex_wire::delivery_frame(
      std::string(kvex_wire::kMaxNameLength + 1, 'n'), 1, 2, pac_of(3));
  kvex_wire::Delivery d;
  EXPECT_EQ(kvex_wire::decode_delivery(
                too_long_name.data() + kvex_wire::kHeaderSize,
                too_long_name.size() - kvex_wire::kHeaderSize, &d),
            Error::BadNameLength);
}

TEST(KvexWire, DeliveryBodyLengthLimits) {
  // Zero can serve as the failure result because a valid body has at least its 16 fixed bytes. The
  // client's send function turns it into -EMSGSIZE.
  EXPECT_EQ(kvex_wire::delivery_body_length(0, 10), 0U);
  EXPECT_EQ(kvex_wire::delivery_body_length(kvex_wire::kMaxNameLength + 1, 0),
            0U);
  EXPECT_EQ(kvex_wire::delivery_body_length(1, UINT32_MAX), 0U);
  // The fixed fields and a one-byte name take 17 bytes, so a PAC of UINT32_MAX - 16 overflows the
  // 32-bit length by one, while UINT32_MAX - 17 gives exactly UINT32_MAX.
  EXPECT_EQ(kvex_wire::delivery_body_length(1, UINT32_MAX - 16), 0U);
  EXPECT_EQ(kvex_wire::delivery_body_length(1, UINT32_MAX - 17), UINT32_MAX);
  EXPECT_EQ(kvex_wire::delivery_body_length(kvex_wire::kMaxNameLength,
                                            kvex_wire::kDefaultMaxPac),
            kvex_wire::kDefaultMaxBody);
}

TEST(KvexWire, EveryErrorHasItsOwnText) {
  std::vector<std::string> seen;
  // The loop needs the error values to run from 0 without gaps and BadPacLength to stay the last
  // one; an error added after it would not be checked.
  for (int e = 0; e <= static_cast<int>(Error::BadPacLength); ++e) {
    const std::string t = kvex_wire::error_text(static_cast<Error>(e));
    EXPECT_FALSE(t.empty());
    EXPECT_EQ(std::find(seen.begin(), seen.end(), t), seen.end()) << t;
    seen.push_back(t);
  }
}

} // namespace
