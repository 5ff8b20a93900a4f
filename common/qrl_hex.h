// Lower-case hex of bytes and back, as the check command carries a ticket
// between its children and the tests write and read saved keys and PACs.
// Header-only.
#ifndef QRL_HEX_H
#define QRL_HEX_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qrl_hex {

inline std::string hex(const std::vector<uint8_t> &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const uint8_t b : bytes) {
    text += digits[b >> 4U];
    text += digits[b & 15U];
  }
  return text;
}

// The bytes of text, two digits each (either case); a trailing odd digit is
// dropped, and a character that is not a hex digit counts as 0.
inline std::vector<uint8_t> unhex(std::string_view text) {
  const auto nibble = [](char c) -> unsigned {
    if (c >= '0' && c <= '9')
      return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f')
      return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
      return static_cast<unsigned>(c - 'A' + 10);
    return 0;
  };
  std::vector<uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    bytes.push_back(
        static_cast<uint8_t>((nibble(text[i]) << 4U) | nibble(text[i + 1])));
  return bytes;
}

} // namespace qrl_hex

#endif
