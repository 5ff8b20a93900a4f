// Writes the seed corpora of the module fuzzers: real PACs signed with the
// fuzzers' fixed keys (the 144-byte PAC of an MIT KDC, and signed PACs of
// 4 KiB, 48 KiB and 128 KiB) and serialized pieces with edge length words.
//
// The frame fuzzer gets whole sessions as libkvex.so.0 writes them and
// frames just inside and just outside the decoder's limits.
//
//   qrl_fuzz_seeds DIR    writes DIR/internalize/*, DIR/request/* and
//                         DIR/frame/*
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_fixture.h"
#include "kvex_wire.h"
#include "pac_builder.h"

namespace fs = std::filesystem;
namespace f = qrl_fuzz;
using f::Bytes;

namespace {

// Stream failures stick, so the one check after write() also catches a path that could not be
// opened. The program ends with status 1 at the first such failure, and the seeds written before
// it stay in place.
void write(const fs::path &dir, const std::string &name, const Bytes &bytes) {
  const fs::path path = dir / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    (void)std::fprintf(stderr, "qrl_fuzz_seeds: cannot write %s: %s\n",
                       path.c_str(), std::strerror(errno));
    std::exit(1);
  }
}

// Big-endian whatever the host's byte order: 0x80000000 becomes 80 00 00 00 and 1 becomes 00 00 00
// 01.
Bytes be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// The first operand is taken by value and grown, so a caller's own buffer stays unchanged and
// calls can be nested.
Bytes cat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A serialized piece: the length word, then the bytes.
Bytes piece(const Bytes &pac) {
  // piece({1, 2, 3}) gives 00 00 00 03 01 02 03.
  return cat(be32(static_cast<uint32_t>(pac.size())), pac);
}

// One buffer of the request fuzzer's build mode.
Bytes build_buffer(uint32_t type, size_t length, uint8_t fill) {
  // Unlike be32(), type and length are little-endian here, and length has only two bytes, so it
  // must stay below 65536. build_buffer(12, 40, 0) starts 0c 00 00 00 28 00 and is 46 bytes long.
  Bytes b{static_cast<uint8_t>(type),       static_cast<uint8_t>(type >> 8),
          static_cast<uint8_t>(type >> 16), static_cast<uint8_t>(type >> 24),
          static_cast<uint8_t>(length),     static_cast<uint8_t>(length >> 8)};
  for (size_t i = 0; i < length; ++i)
    b.push_back(static_cast<uint8_t>(fill + i));
  return b;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    (void)std::fprintf(stderr, "usage: qrl_fuzz_seeds DIR\n"
                               "writes the seed corpora into DIR/<target>/\n");
    return 2;
  }
  const fs::path top = argv[1];
  const fs::path in_dir = top / "internalize";
  const fs::path rq_dir = top / "request";
  const fs::path fr_dir = top / "frame";
  std::error_code ec;
  // A successful create_directories() clears ec, so without the test a later success would hide an
  // earlier failure.
  for (const fs::path &d : {in_dir, rq_dir, fr_dir})
    if (!ec)
      fs::create_directories(d, ec);
  if (ec) {
    (void)std::fprintf(stderr, "qrl_fuzz_seeds: cannot create %s: %s\n",
                       top.c_str(), ec.message().c_str());
    return 1;
  }

  // Must come before the Kerberos context is created, so that the host's krb5.conf does not
  // matter. The 0 keeps a KRB5_CONFIG that the caller has already set.
  setenv("KRB5_CONFIG", "/dev/null", 0);
  qrl_test::Krb5 k;
  krb5_principal client = k.principal(f::kClient);
  krb5_principal server = k.principal(f::kServer);
  const krb5_keyblock server_key = f::keyblock(f::kServerKey);
  const krb5_keyblock kdc_key = f::keyblock(f::kKdcKey);

  const Bytes kdc144 = qrl_test::kdc_style_pac(
      k.ctx, client, server, f::kAuthtime, &server_key, &kdc_key);
  const Bytes s4k = qrl_test::signed_pac(
      k.ctx, client, f::kAuthtime, &server_key, &kdc_key, size_t{4} * 1024);
  const Bytes s48k = qrl_test::signed_pac(
      k.ctx, client, f::kAuthtime, &server_key, &kdc_key, size_t{48} * 1024);
  const Bytes s128k = qrl_test::signed_pac(
      k.ctx, client, f::kAuthtime, &server_key, &kdc_key, size_t{128} * 1024);
  (void)std::printf("PACs: %zu, %zu, %zu and %zu bytes\n", kdc144.size(),
                    s4k.size(), s48k.size(), s128k.size());

  // internalize: byte 0 picks the record's earlier PAC, then the buffer.
  const auto in = [&](const std::string &name, uint8_t earlier,
                      const Bytes &buffer) {
    write(in_dir, name, cat(Bytes{earlier}, buffer));
  };
  // Eight bytes follow length words that claim about 2 GiB or more, so the claim far exceeds what
  // is there.
  const Bytes eight(8, 0x42);
  // Every edge length is crossed with each of the four earlier-PAC choices, giving 20 files.
  for (uint8_t earlier = 0; earlier < 4; ++earlier) {
    const std::string e = "-held" + std::to_string(earlier);
    in("len-0" + e, earlier, be32(0));
    in("len-1" + e, earlier, cat(be32(1), {0x7f}));
    // The largest length that is still positive as a signed 32-bit number; the next one,
    // 0x80000000, is the first to turn negative.
    in("len-7fffffff" + e, earlier, cat(be32(0x7fffffff), eight));
    in("len-80000000" + e, earlier, cat(be32(0x80000000), eight));
    // As a signed number this is -1, and adding the 4 bytes of the length word in 32 bits wraps
    // round to 3.
    in("len-ffffffff" + e, earlier, cat(be32(0xffffffff), eight));
  }
  in("kdc144-exact", 0, piece(kdc144));
  in("kdc144-exact-short-externalize", 2 | f::kShortExternalize, piece(kdc144));
  // The length word still says 144, but only 143 bytes follow it.
  Bytes one_short = piece(kdc144);
  one_short.pop_back();
  in("kdc144-one-short", 1, one_short);
  // Three pieces back to back in one buffer: 148, 4 and 7 bytes, so reading has to go on at the
  // right place after each, the empty one included.
  in("kdc144-then-empty-then-3", 3 | f::kShortExternalize,
     cat(cat(piece(kdc144), be32(0)), piece({1, 2, 3})));
  // Too few bytes for even the length word.
  in("under-4-bytes", 1, {0x00, 0x00, 0x01});
  in("empty", 2, {});
  in("signed-4k", 0, piece(s4k));
  in("signed-48k", 1, piece(s48k));
  in("signed-128k", 2, piece(s128k));

  // request: a 4-byte header (fuzz_fixture.h), then the payload.
  const auto rq = [&](const std::string &name, uint8_t mode, uint8_t import,
                      uint8_t who, uint8_t flip_at, const Bytes &payload) {
    write(rq_dir, name, f::request_input(mode, import, who, flip_at, payload));
  };
  rq("kdc144", f::kRaw, 0, 0, 0, kdc144);
  rq("kdc144-resigned", f::kResign, 0, 0, 0, kdc144);
  rq("kdc144-flipped-header", f::kRaw | f::kFlip, 0, 0, 0, kdc144);
  rq("kdc144-flipped-checksum", f::kRaw | f::kFlip, 0, 0, 240, kdc144);
  rq("kdc144-agent-self", f::kRaw | f::kAgentSelf, 0, 0, 0, kdc144);
  rq("kdc144-agent-down", f::kRaw | f::kAgentDown, 0, 0, 0, kdc144);
  rq("kdc144-second-held", f::kRaw | f::kSecondHeld, 0x28, 0, 0, kdc144);
  rq("kdc144-kdc-issued", f::kRaw, f::kKdcIssued, 0, 0, kdc144);
  rq("kdc144-high-type-bits", f::kRaw, f::kHighTypeBits, 0, 0, kdc144);
  rq("kdc144-type-129", f::kSecondHeld, f::kWrongType, 0, 0, kdc144);
  rq("signed-4k", f::kRaw, 0, 0, 0, s4k);
  rq("signed-48k", f::kRaw, 0, 0, 0, s48k);
  rq("signed-128k", f::kRaw, 0xf8, 0, 0, s128k);
  rq("zero-length", f::kRaw | f::kSecondHeld, 0, 0, 0, {});
  // Two buffers end to end, 206 and 46 bytes; each one's length field tells where the next begins.
  const Bytes buffers =
      cat(build_buffer(1, 200, 0x10), build_buffer(12, 40, 0));
  rq("build-logon-upn", f::kBuild, 0, 0, 0, buffers);
  for (uint8_t who = 0; who < 4; ++who)
    rq("build-as-other-" + std::to_string(who), f::kBuildAsOther, 0, who, 0,
       buffers);

  // frame: byte 0 picks the body limit (0: the default one), then frames.
  namespace w = kvex_wire;
  // Frames are joined without separators, so only the length in each header marks where the next
  // one starts.
  const auto fr = [&](const std::string &name, uint8_t limit,
                      const std::vector<Bytes> &frames) {
    // Braces make one byte with the value limit; parentheses would make that many zero bytes.
    Bytes input{limit};
    for (const Bytes &frame : frames)
      input = cat(input, frame);
    write(fr_dir, name, input);
  };
  // The length is written as given and no body is added, so a header can announce bytes that never
  // come.
  const auto header = [](w::FrameType type, uint32_t length) {
    Bytes h(w::kHeaderSize);
    w::encode_header(h.data(), type, length);
    return h;
  };
  Bytes ack(w::kHeaderSize + w::kAckBodySize);
  w::encode_ack(ack.data(), w::AckStatus::Recorded);
  const Bytes hello = w::hello_frame();
  const Bytes welcome = header(w::FrameType::Welcome, 0);
  const Bytes small =
      w::delivery_frame(f::kClient, f::kAuthtime, f::kEndtime, kdc144);
  fr("session-kdc144", 0, {hello, small});
  fr("session-two-deliveries", 0,
     {hello, small,
      w::delivery_frame(f::kClient, f::kAuthtime, f::kEndtime, s4k)});
  fr("agent-side", 0, {welcome, ack, ack});
  Bytes refused(w::kHeaderSize + w::kRefusedBodySize);
  w::encode_refused(refused.data(), w::RefuseReason::NotAllowed);
  fr("agent-refused", 0, {refused});
  fr("delivery-128k", 0,
     {w::delivery_frame(f::kClient, f::kAuthtime, f::kEndtime, s128k)});
  fr("delivery-empty-pac", 0,
     {w::delivery_frame(f::kClient, f::kAuthtime, f::kEndtime, {})});
  fr("delivery-name-4096", 0,
     {w::delivery_frame(std::string(w::kMaxNameLength, 'n'), 1, 2, {1, 2})});
  fr("delivery-name-4097", 0,
     {w::delivery_frame(std::string(w::kMaxNameLength + 1, 'n'), 1, 2, {})});
  // The explicit 6 keeps the bytes from the NUL on; without it the string would end after "ali".
  fr("delivery-name-nul", 0,
     {w::delivery_frame(std::string("ali\0ce", 6), 1, 2, {7})});
  fr("delivery-empty-name", 0, {w::delivery_frame("", 1, 2, {7})});
  Bytes mismatch = small;
  // Counts 4 bytes before the name and 12 after it, the last being the low byte of the PAC length,
  // so 144 becomes 145. A change to the delivery body's layout must change this index too.
  mismatch[w::kHeaderSize + 4 + std::strlen(f::kClient) + 11] ^= 1;
  fr("delivery-pac-length-off-by-one", 0, {mismatch});
  // The one seed whose limit byte is not 0.
  fr("delivery-over-limit-16", 2, {small});
  fr("header-only", 0, {header(w::FrameType::Delivery, 0xffffffff)});
  // The 11 must stay below w::kHeaderSize, or the seed would hold a whole header.
  fr("header-short", 0, {Bytes(hello.begin(), hello.begin() + 11)});
  // The header still announces the byte dropped from the end.
  fr("body-short", 0, {Bytes(small.begin(), small.end() - 1)});
  // Header and body agree on nine bytes, so this frame is complete, unlike the three before it.
  fr("hello-long-body", 0, {header(w::FrameType::Hello, 9), Bytes(9, 0)});

  // Freeing the principals needs k.ctx, so it is done while k still exists.
  krb5_free_principal(k.ctx, client);
  krb5_free_principal(k.ctx, server);
  return 0;
}
