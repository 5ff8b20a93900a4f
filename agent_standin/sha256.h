// SHA-256 (FIPS 180-4), for the digest of each recorded PAC.
#ifndef QRL_AGENT_SHA256_H
#define QRL_AGENT_SHA256_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qrl_agent {

class Sha256 {
public:
  Sha256();
  void update(const void *data, size_t size);
  // The digest of everything given to update; the object is spent after.
  std::array<uint8_t, 32> finish();

private:
  void block(const uint8_t *p);
  std::array<uint32_t, 8> h_;
  std::array<uint8_t, 64> buf_{};
  size_t buffered_ = 0;
  uint64_t total_ = 0;
};

// Lower-case hex of the SHA-256 of data[0..size).
std::string sha256_hex(const void *data, size_t size);

} // namespace qrl_agent

#endif
