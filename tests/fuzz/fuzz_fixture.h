// What the module fuzzers and their seed generator share: the fixed keys,
// names and times that the fuzzers verify against (so that seeds signed by
// the generator verify inside the fuzzer), the layout of a fuzz input, the
// module's table and a check that stops the run with a message.
#ifndef QRL_FUZZ_FIXTURE_H
#define QRL_FUZZ_FIXTURE_H

#include <krb5/krb5.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "authdata_table.h"

// The module's table, compiled into the fuzzer from the module's source.
extern "C" const qrl_test::AuthdataTable authdata_client_0;

namespace qrl_fuzz {

using Bytes = std::vector<uint8_t>;

inline constexpr const char *kClient = "alice@QRL.TEST";
inline constexpr const char *kOtherClient = "mallory@QRL.TEST";
inline constexpr const char *kServer = "host/svc.qrl.test@QRL.TEST";
inline constexpr krb5_timestamp kAuthtime = 1767225600; // 2026-01-01 00:00
inline constexpr krb5_timestamp kEndtime = kAuthtime + 36000;

// AES-256 keys: the service key that verify is given, the KDC key, and a key
// that belongs to nobody (forgeries).
inline constexpr uint8_t kServerKey[32] = {
    0x5a, 0x11, 0x9c, 0x03, 0xe7, 0x42, 0xb8, 0x6d, 0x21, 0xf0, 0x8a,
    0x37, 0xc4, 0x59, 0x0e, 0x93, 0x7b, 0xd2, 0x16, 0xa5, 0x3c, 0x88,
    0x4f, 0xe1, 0x02, 0x6a, 0xbd, 0x95, 0x70, 0x1c, 0xcf, 0x34};
inline constexpr uint8_t kKdcKey[32] = {
    0x13, 0x8e, 0x47, 0xd9, 0x2a, 0x65, 0xf3, 0x0b, 0xc7, 0x94, 0x5e,
    0x21, 0xba, 0x06, 0x7d, 0xe8, 0x39, 0xa2, 0x4c, 0x10, 0xf5, 0x6b,
    0x83, 0xde, 0x57, 0x2f, 0x91, 0x0c, 0xe4, 0x78, 0x36, 0xab};
inline constexpr uint8_t kOtherKey[32] = {
    0xc2, 0x3f, 0x71, 0x9a, 0x05, 0xde, 0x68, 0xb4, 0x4d, 0x17, 0xe0,
    0x8c, 0x53, 0xa9, 0x2e, 0xf6, 0x0a, 0x95, 0x61, 0xcb, 0x38, 0x74,
    0xbf, 0x12, 0xe9, 0x46, 0x8d, 0x20, 0x5b, 0xf1, 0x07, 0x6e};

inline krb5_keyblock keyblock(const uint8_t (&bytes)[32]) {
  krb5_keyblock key{};
  key.magic = KV5M_KEYBLOCK;
  key.enctype = ENCTYPE_AES256_CTS_HMAC_SHA1_96;
  key.length = sizeof bytes;
  key.contents = const_cast<krb5_octet *>(bytes);
  return key;
}

[[noreturn]] inline void failed(const char *what, const char *file, int line) {
  (void)std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  std::abort();
}

// The largest PAC that the request fuzzer feeds the module.
inline constexpr size_t kMaxPac = size_t{256} * 1024;

// A request fuzz input: a 4-byte header, then the payload.
//   byte 0, how the PAC is made from the payload (low 2 bits, below), and:
//     bit 4  flip one byte of the result after signing
//     bit 5  the second record holds a PAC before it reads the first one back
//     bit 6  the hosting process is the agent itself
//     bit 7  the agent cannot be reached (no session opens)
//   byte 1, how the PAC is imported:
//     bit 0  marked KDC-issued (refused)
//     bit 1  type with bits set above the low 13 (accepted)
//     bit 2  type 129 (refused)
//     bits 3-7  spare bytes given to externalize beyond what size counted
//   byte 2, in the sign-as-someone-else mode: 0 other service key, 1 other
//     client, 2 other authtime, 3 other KDC key (still verifies)
//   byte 3, where to flip (a fraction of the length, in 256ths)
// How the PAC is made from the payload (low 2 bits of byte 0).
inline constexpr uint8_t kRaw = 0;    // the payload is the PAC
inline constexpr uint8_t kResign = 1; // parsed as a PAC, signed with the key
inline constexpr uint8_t kBuild = 2;  // [type u32 LE][length u16 LE][bytes]...
inline constexpr uint8_t kBuildAsOther = 3; // as kBuild, signed as another
// Flags of byte 0.
inline constexpr uint8_t kFlip = 0x10;
inline constexpr uint8_t kSecondHeld = 0x20;
inline constexpr uint8_t kAgentSelf = 0x40;
inline constexpr uint8_t kAgentDown = 0x80;
// Flags of byte 1.
inline constexpr uint8_t kKdcIssued = 0x01;
inline constexpr uint8_t kHighTypeBits = 0x02;
inline constexpr uint8_t kWrongType = 0x04;
inline constexpr size_t kRequestHeader = 4;

inline Bytes request_input(uint8_t mode, uint8_t import, uint8_t who,
                           uint8_t flip_at, const Bytes &payload) {
  Bytes input{mode, import, who, flip_at};
  input.insert(input.end(), payload.begin(), payload.end());
  return input;
}

// An internalize fuzz input: byte 0 picks what the record holds before it
// reads (0 nothing, 1 three bytes, 2 a 144-byte block, 3 a 4 KiB block), and
// bit 2 makes the fuzzer also externalize into one byte too few; the rest is
// the buffer handed to internalize, read piece after piece.
inline constexpr uint8_t kShortExternalize = 0x04;

} // namespace qrl_fuzz

#define QRL_FUZZ_REQUIRE(cond)                                                 \
  ((cond) ? (void)0 : qrl_fuzz::failed(#cond, __FILE__, __LINE__))

#endif
