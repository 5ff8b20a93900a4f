// SHA-256 (FIPS 180-4), for the digest of each recorded PAC.
#ifndef QRL_AGENT_SHA256_H
#define QRL_AGENT_SHA256_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qrl_agent {

// The code that digests the 64-byte blocks: portable C++, or the x86 SHA
// extensions (about six times faster) on a processor that has them.
enum class Sha256Engine { Portable, X86Sha };

// Whether this processor can run engine e.
bool sha256_engine_available(Sha256Engine e);

class Sha256 {
public:
  // The fastest engine this processor has.
  Sha256();
  // A chosen engine, which must be available (for tests).
  explicit Sha256(Sha256Engine e);
  void update(const void *data, size_t size);
  // The digest of everything given to update; the object is spent after.
  std::array<uint8_t, 32> finish();

private:
  using BlocksFn = void (*)(uint32_t *state, const uint8_t *p, size_t count);
  BlocksFn blocks_;
  std::array<uint32_t, 8> h_;
  std::array<uint8_t, 64> buf_{};
  size_t buffered_ = 0;
  uint64_t total_ = 0;
};

// Lower-case hex of the SHA-256 of data[0..size).
std::string sha256_hex(const void *data, size_t size);

} // namespace qrl_agent

#endif
