// The buffer directory of an encoded PAC (see pac_buffers.h).
#include "pac_buffers.h"

#include <stdexcept>
#include <string>

namespace qrl_test {

uint32_t le32(const std::vector<uint8_t> &b, size_t at) {
  return static_cast<uint32_t>(b.at(at)) |
         static_cast<uint32_t>(b.at(at + 1)) << 8U |
         static_cast<uint32_t>(b.at(at + 2)) << 16U |
         static_cast<uint32_t>(b.at(at + 3)) << 24U;
}

void put_le32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i)
    b.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}

std::vector<PacBuffer> pac_buffers(const std::vector<uint8_t> &pac) {
  if (pac.size() < 8)
    throw std::runtime_error("the PAC is too short to hold a header");
  const uint32_t count = le32(pac, 0);
  if (count > (pac.size() - 8) / 16)
    throw std::runtime_error("the PAC's header counts more buffers than it "
                             "holds");
  std::vector<PacBuffer> buffers;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t at = 8 + (16 * static_cast<size_t>(i));
    PacBuffer b;
    b.type = le32(pac, at);
    b.size = le32(pac, at + 4);
    const uint64_t offset =
        le32(pac, at + 8) | static_cast<uint64_t>(le32(pac, at + 12)) << 32U;
    if (offset > pac.size() || b.size > pac.size() - offset)
      throw std::runtime_error("buffer " + std::to_string(b.type) +
                               " of the PAC lies outside it");
    b.offset = static_cast<size_t>(offset);
    buffers.push_back(b);
  }
  return buffers;
}

PacBuffer pac_buffer(const std::vector<uint8_t> &pac, uint32_t type) {
  for (const PacBuffer &b : pac_buffers(pac))
    if (b.type == type)
      return b;
  throw std::runtime_error("the PAC has no buffer of type " +
                           std::to_string(type));
}

} // namespace qrl_test
