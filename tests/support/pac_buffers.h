// The buffer directory of an encoded PAC, for the tests that change or look
// into PAC bytes (a re-signed server checksum, a group RID changed after
// signing, the PACs kept under pacs/).
#ifndef QRL_TEST_PAC_BUFFERS_H
#define QRL_TEST_PAC_BUFFERS_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qrl_test {

// The little-endian 32-bit value at b[at..at+4) (the PAC's byte order).
uint32_t le32(const std::vector<uint8_t> &b, size_t at);
// Writes v at b[at..at+4), little-endian.
void put_le32(std::vector<uint8_t> &b, size_t at, uint32_t v);

// One entry of the directory: the buffer's type and where its bytes lie.
struct PacBuffer {
  uint32_t type = 0;
  size_t size = 0;
  size_t offset = 0;
};

// The directory (count, version, then type, size and 64-bit offset of each
// buffer), in order, each buffer checked to lie inside the PAC. Throws
// std::runtime_error saying what is wrong otherwise.
std::vector<PacBuffer> pac_buffers(const std::vector<uint8_t> &pac);

// The first buffer of that type; throws std::runtime_error naming the type
// when there is none.
PacBuffer pac_buffer(const std::vector<uint8_t> &pac, uint32_t type);

} // namespace qrl_test

#endif
