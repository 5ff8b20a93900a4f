// SHA-256 as FIPS 180-4 gives it; checked against the standard's test
// vectors in tests/agent_core_test.cpp.
#include "sha256.h"

#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace qrl_agent {
namespace {

// blocks_x86_sha loads four neighbouring entries at once from &kRound[4 * g], so the table must
// stay contiguous and in round order.
constexpr std::array<uint32_t, 64> kRound = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1,
    0x923f82a4, 0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3,
    0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786,
    0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147,
    0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13,
    0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a,
    0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208,
    0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must lie between 1 and 31, since a shift by 32 is undefined; the callers here pass constants
// from 2 to 25.
constexpr uint32_t rotr(uint32_t x, int n) {
  return (x >> n) | (x << (32 - n));
}

// count blocks of 64 bytes at p into state, in portable code.
void blocks_portable(uint32_t *state, const uint8_t *p, size_t count) {
  for (; count > 0; --count, p += 64) {
    std::array<uint32_t, 64> w{};
    for (size_t i = 0; i < 16; ++i) {
      // Words are read big-endian whatever the host's byte order: the bytes 61 62 63 80 give
      // 0x61626380. Each byte is widened to uint32_t first, because a plain uint8_t would become a
      // signed int before the shift by 24.
      w[i] = (uint32_t{p[4 * i]} << 24) | (uint32_t{p[(4 * i) + 1]} << 16) |
             (uint32_t{p[(4 * i) + 2]} << 8) | uint32_t{p[(4 * i) + 3]};
    }
    for (size_t i = 16; i < 64; ++i) {
      const uint32_t s0 =
          rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 =
          rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (size_t i = 0; i < 64; ++i) {
      const uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
      const uint32_t ch = (e & f) ^ (~e & g);
      const uint32_t t1 = h + s1 + ch + kRound[i] + w[i];
      const uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
      const uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
      const uint32_t t2 = s0 + maj;
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    // The block's result is added to the state it started from, so the blocks must be handled in
    // message order.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

#if defined(__x86_64__)

// The same with the SHA extensions: sha256rnds2 does two rounds on the
// state held as ABEF and CDGH, sha256msg1/sha256msg2 extend the message
// schedule four words at a time. Only built for x86 and only called where
// the processor has them (cpu_has_sha).
// NOLINTBEGIN(portability-simd-intrinsics)

// Four 32-bit additions at once (what _mm_add_epi32 does), in the
// compilers' vector notation.
using U32x4 = uint32_t __attribute__((vector_size(16)));
inline __m128i add32(__m128i a, __m128i b) {
  return (__m128i)((U32x4)a + (U32x4)b);
}

__attribute__((target("sha,sse4.1,ssse3"))) void
blocks_x86_sha(uint32_t *state, const uint8_t *p, size_t count) {
  // Reverses the bytes within each 32-bit lane, which gives the same big-endian words as the
  // shifts in blocks_portable.
  const __m128i byte_swap =
      _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast): the
  // intrinsics take unaligned __m128i pointers.
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i *>(state));
  __m128i state1 =
      _mm_loadu_si128(reinterpret_cast<const __m128i *>(state + 4));
  tmp = _mm_shuffle_epi32(tmp, 0xB1);               // CDAB
  state1 = _mm_shuffle_epi32(state1, 0x1B);         // EFGH
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8); // ABEF
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);      // CDGH
  for (; count > 0; --count, p += 64) {
    const __m128i abef = state0;
    const __m128i cdgh = state1;
    __m128i w[4]; // the schedule's last sixteen words, four per register
#pragma GCC unroll 16
    for (size_t g = 0; g < 16; ++g) {
      // Groups 0 to 3 take their words from the message. Later groups find theirs already in w[g %
      // 4], put there by the schedule step of the group before.
      if (g < 4) {
        w[g] = _mm_shuffle_epi8(
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + (16 * g))),
            byte_swap);
      }
      __m128i msg = add32(
          w[g % 4],
          _mm_loadu_si128(reinterpret_cast<const __m128i *>(&kRound[4 * g])));
      // Uses the low two words of msg for two rounds. The result is the new ABEF, and the old ABEF
      // serves as the new CDGH, so the two variables swap roles here and swap back in the second
      // call, after the shuffle has moved the upper two words down.
      state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
      // Finishes the four words of group g + 1, so it runs for g from 3 to 14 and prepares groups
      // 4 to 15. At g = 3 the alignr picks words 9 to 12, the ones seven places before words 16 to
      // 19, and sha256msg2 adds the part that depends on words 14 and 15 and on the new words
      // themselves.
      if (g >= 3 && g < 15) {
        __m128i &next = w[(g + 1) % 4];
        next = add32(next, _mm_alignr_epi8(w[g % 4], w[(g + 3) % 4], 4));
        next = _mm_sha256msg2_epu32(next, w[g % 4]);
      }
      msg = _mm_shuffle_epi32(msg, 0x0E);
      state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
      // Starts the words needed three groups later, the last being group 15 at g = 12. It must
      // follow the step above, which still reads the unchanged words of this same register.
      if (g >= 1 && g < 13) {
        __m128i &prev = w[(g + 3) % 4];
        prev = _mm_sha256msg1_epu32(prev, w[g % 4]);
      }
    }
    state0 = add32(state0, abef);
    state1 = add32(state1, cdgh);
  }
  tmp = _mm_shuffle_epi32(state0, 0x1B);       // FEBA
  state1 = _mm_shuffle_epi32(state1, 0xB1);    // DCHG
  state0 = _mm_blend_epi16(tmp, state1, 0xF0); // DCBA
  state1 = _mm_alignr_epi8(state1, tmp, 8);    // ABEF
  _mm_storeu_si128(reinterpret_cast<__m128i *>(state), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(state + 4), state1);
  // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
}
// NOLINTEND(portability-simd-intrinsics)

bool cpu_has_sha() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) {
    return false;
  }
  // Both flags are saved now because the second query overwrites c.
  const bool sse41 = (c & bit_SSE4_1) != 0;
  const bool ssse3 = (c & bit_SSSE3) != 0;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) {
    return false;
  }
  return sse41 && ssse3 && (b & bit_SHA) != 0;
}

#endif

} // namespace

bool sha256_engine_available(Sha256Engine e) {
  if (e == Sha256Engine::Portable) {
    return true;
  }
#if defined(__x86_64__)
  // The processor is asked once, on the first call; the language makes this initialisation safe
  // between threads.
  static const bool has_sha = cpu_has_sha();
  return has_sha;
#else
  return false;
#endif
}

Sha256::Sha256()
    : Sha256(sha256_engine_available(Sha256Engine::X86Sha)
                 ? Sha256Engine::X86Sha
                 : Sha256Engine::Portable) {}

Sha256::Sha256(Sha256Engine e)
    : blocks_(blocks_portable), h_{0x6a09e667, 0xbb67ae85, 0x3c6ef372,
                                   0xa54ff53a, 0x510e527f, 0x9b05688c,
                                   0x1f83d9ab, 0x5be0cd19} {
#if defined(__x86_64__)
  // An engine that cannot run here leaves blocks_ on the portable code, so the object still gives
  // correct digests.
  if (e == Sha256Engine::X86Sha && sha256_engine_available(e)) {
    blocks_ = blocks_x86_sha;
  }
#else
  (void)e;
#endif
}

void Sha256::update(const void *data, size_t size) {
  const auto *p = static_cast<const uint8_t *>(data);
  total_ += size;
  // Between calls buffered_ stays below 64. With 60 bytes held and 10 arriving, 4 complete the
  // block, which is digested, and the other 6 are kept by the last step below.
  if (buffered_ > 0) {
    const size_t take = size < 64 - buffered_ ? size : 64 - buffered_;
    std::memcpy(buf_.data() + buffered_, p, take);
    buffered_ += take;
    p += take;
    size -= take;
    if (buffered_ < 64) {
      return;
    }
    blocks_(h_.data(), buf_.data(), 1);
    buffered_ = 0;
  }
  if (size >= 64) {
    // Whole blocks are digested straight from the caller's memory, without a copy through buf_.
    blocks_(h_.data(), p, size / 64);
    p += size - (size % 64);
    size %= 64;
  }
  if (size > 0) {
    std::memcpy(buf_.data(), p, size);
    buffered_ = size;
  }
}

std::array<uint8_t, 32> Sha256::finish() {
  // Taken before any padding, because update adds the padding bytes to total_ as well.
  const uint64_t bits = total_ * 8;
  const uint8_t pad = 0x80;
  update(&pad, 1);
  const uint8_t zero = 0;
  // Leaves exactly 8 bytes of a block for the length. A 55-byte message needs no zeros after the
  // 0x80 byte; a 56-byte one is already at 57, so 63 zeros run through the end of that block and
  // up to byte 56 of the next.
  while (buffered_ != 56) {
    update(&zero, 1);
  }
  std::array<uint8_t, 8> length{};
  for (size_t i = 0; i < 8; ++i) {
    // Most significant byte first: for a 3-byte message the length is 24 bits, seven zero bytes
    // and then 0x18. These 8 bytes complete the block, so update digests it and h_ is final.
    length[i] = static_cast<uint8_t>(bits >> (56 - (8 * i)));
  }
  update(length.data(), length.size());
  std::array<uint8_t, 32> out{};
  for (size_t i = 0; i < 8; ++i) {
    out[4 * i] = static_cast<uint8_t>(h_[i] >> 24);
    out[(4 * i) + 1] = static_cast<uint8_t>(h_[i] >> 16);
    out[(4 * i) + 2] = static_cast<uint8_t>(h_[i] >> 8);
    out[(4 * i) + 3] = static_cast<uint8_t>(h_[i]);
  }
  return out;
}

std::string sha256_hex(const void *data, size_t size) {
  Sha256 s;
  s.update(data, size);
  const auto d = s.finish();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (const uint8_t b : d) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

} // namespace qrl_agent
