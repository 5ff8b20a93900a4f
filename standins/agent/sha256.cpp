#include "sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace qrl_agent {
namespace {

// Fetched once: an implicit fetch on every digest costs a lookup and a
// lock in libcrypto. Kept for the life of the process.
const EVP_MD *sha256() {
  static EVP_MD *const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

} // namespace

std::string sha256_hex(const void *data, size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const EVP_MD *md = sha256();
  if (md == nullptr ||
      EVP_Digest(data, size, digest, &length, md, nullptr) != 1) {
    // Only a libcrypto without its default provider gets here.
    throw std::runtime_error("OpenSSL cannot compute SHA-256");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(size_t{length} * 2, '0');
  for (size_t i = 0; i < length; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[(2 * i) + 1] = kHex[digest[i] & 15];
  }
  return out;
}

} // namespace qrl_agent
