// Fuzzes the stand-in agent's frame decoder (standins/kvex/kvex_wire.h) the
// way the agent reads a connection: header after header, each body in a
// block of exactly its size. A frame that decodes must be well formed and
// must encode back to the very same bytes; a delivery body is accepted
// exactly when its lengths, name and PAC agree with the format.
//
// Byte 0 picks the agent's limit on a delivery body; the rest is the stream.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "fuzz_fixture.h"
#include "kvex_wire.h"

namespace w = kvex_wire;

namespace {

using Frame = std::vector<uint8_t>;

bool same(const Frame &encoded, const uint8_t *frame, size_t size) {
  return encoded.size() == size &&
         std::memcmp(encoded.data(), frame, size) == 0;
}

// Whether a delivery body of `size` bytes is well formed, read straight
// from the layout: name length N in 1..4096, N name bytes without NUL, two
// times, and a PAC length that accounts for every remaining byte.
bool well_formed_delivery(const uint8_t *body, size_t size) {
  if (size < w::kDeliveryFixedSize)
    return false;
  const uint32_t n = w::get_u32(body);
  if (n == 0 || n > w::kMaxNameLength || n > size - w::kDeliveryFixedSize)
    return false;
  for (uint32_t i = 0; i < n; ++i)
    if (body[4 + i] == 0)
      return false;
  return w::get_u32(body + 4 + n + 8) == size - w::kDeliveryFixedSize - n;
}

void check_delivery(const uint8_t *frame, const uint8_t *body, size_t size) {
  w::Delivery d;
  const w::Error e = w::decode_delivery(body, size, &d);
  QRL_FUZZ_REQUIRE((e == w::Error::Ok) == well_formed_delivery(body, size));
  if (e != w::Error::Ok)
    return;
  const auto *name = reinterpret_cast<const uint8_t *>(d.client.data());
  QRL_FUZZ_REQUIRE(name == body + 4);
  QRL_FUZZ_REQUIRE(!d.client.empty() && d.client.size() <= w::kMaxNameLength);
  QRL_FUZZ_REQUIRE(d.client.find('\0') == std::string_view::npos);
  QRL_FUZZ_REQUIRE(d.pac >= name + d.client.size() &&
                   d.pac + d.pac_length == body + size);
  QRL_FUZZ_REQUIRE(w::delivery_body_length(d.client.size(), d.pac_length) ==
                   size);
  const Frame again = w::delivery_frame(d.client, d.authtime, d.endtime,
                                        Frame(d.pac, d.pac + d.pac_length));
  QRL_FUZZ_REQUIRE(same(again, frame, w::kHeaderSize + size));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0)
    return 0;
  constexpr uint32_t kLimits[] = {w::kDefaultMaxBody, 0, 16, 64, 4200,
                                  UINT32_MAX};
  const uint32_t max_body = kLimits[data[0] % std::size(kLimits)];
  const uint8_t *p = data + 1;
  size_t left = size - 1;

  for (int frames = 0; frames < 64; ++frames) {
    // The header in a block of its own size, as the agent reads it.
    const size_t have = std::min(left, w::kHeaderSize);
    auto header = std::make_unique<uint8_t[]>(have);
    if (have != 0)
      std::memcpy(header.get(), p, have);
    w::Header h;
    const w::Error e = w::decode_header(header.get(), have, max_body, &h);
    if (have < w::kHeaderSize) {
      QRL_FUZZ_REQUIRE(e == w::Error::Short);
      break;
    }
    if (e != w::Error::Ok)
      break; // the agent drops the connection
    QRL_FUZZ_REQUIRE(w::get_u32(p) == w::kMagic && p[6] == 0 && p[7] == 0);
    QRL_FUZZ_REQUIRE(h.body_length == w::get_u32(p + 8));
    uint8_t again[w::kHeaderSize];
    w::encode_header(again, h.type, h.body_length);
    QRL_FUZZ_REQUIRE(std::memcmp(again, p, w::kHeaderSize) == 0);

    if (h.body_length > left - w::kHeaderSize)
      break; // the rest has not arrived
    const size_t n = h.body_length;
    auto body = std::make_unique<uint8_t[]>(n);
    if (n != 0)
      std::memcpy(body.get(), p + w::kHeaderSize, n);

    switch (h.type) {
    case w::FrameType::Hello: {
      w::Hello hello;
      QRL_FUZZ_REQUIRE(w::decode_hello(body.get(), n, &hello) == w::Error::Ok);
      QRL_FUZZ_REQUIRE(same(w::hello_frame(hello.protocol, hello.channel), p,
                            w::kHeaderSize + n));
      break;
    }
    case w::FrameType::Welcome:
      QRL_FUZZ_REQUIRE(n == 0);
      break;
    case w::FrameType::Ack: {
      uint32_t status = 0;
      QRL_FUZZ_REQUIRE(w::decode_ack(body.get(), n, &status) == w::Error::Ok);
      Frame ack(w::kHeaderSize + w::kAckBodySize);
      w::encode_ack(ack.data(), static_cast<w::AckStatus>(status));
      QRL_FUZZ_REQUIRE(same(ack, p, w::kHeaderSize + n));
      break;
    }
    case w::FrameType::Refused: {
      uint32_t reason = 0;
      QRL_FUZZ_REQUIRE(w::decode_refused(body.get(), n, &reason) ==
                       w::Error::Ok);
      Frame refused(w::kHeaderSize + w::kRefusedBodySize);
      w::encode_refused(refused.data(), static_cast<w::RefuseReason>(reason));
      QRL_FUZZ_REQUIRE(same(refused, p, w::kHeaderSize + n));
      break;
    }
    case w::FrameType::Delivery:
      QRL_FUZZ_REQUIRE(n >= w::kDeliveryFixedSize && n <= max_body);
      check_delivery(p, body.get(), n);
      break;
    default:
      QRL_FUZZ_REQUIRE(!"decode_header accepted an unknown type");
    }
    p += w::kHeaderSize + n;
    left -= w::kHeaderSize + n;
  }
  return 0;
}
