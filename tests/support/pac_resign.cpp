// A PAC's server checksum made anew with another key (see pac_resign.h).
#include "pac_resign.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "krb5_handles.h"

namespace qrl_test {

using qrl_krb5::check_or_throw;

namespace {

using Bytes = std::vector<uint8_t>;

// The caller must ensure that at + 4 bytes exist. Each byte is widened before its shift, since a
// promoted int could overflow at 24 bits. Bytes 06 01 00 00 give 262.
uint32_t le32(const Bytes &b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
         static_cast<uint32_t>(b[at + 2]) << 16 |
         static_cast<uint32_t>(b[at + 3]) << 24;
}

struct PacBuffer {
  uint32_t type = 0;
  size_t size = 0;
  size_t offset = 0;
};

// The buffer directory of an encoded PAC (count, version, then type, size
// and 64-bit offset of each buffer), each buffer checked to lie inside it.
std::vector<PacBuffer> pac_buffers(const Bytes &pac) {
  if (pac.size() < 8)
    throw std::runtime_error("the ticket's PAC is too short to hold a header");
  const uint32_t count = le32(pac, 0);
  // Dividing the space left avoids an overflow that multiplying count could cause. A 144-byte PAC
  // has room for (144 - 8) / 16 = 8 entries, so a count of 9 throws, and the loop below never
  // reads past the end.
  if (count > (pac.size() - 8) / 16)
    throw std::runtime_error("the ticket's PAC header counts more buffers "
                             "than it holds");
  std::vector<PacBuffer> buffers;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t at = 8 + 16 * static_cast<size_t>(i);
    PacBuffer b;
    b.type = le32(pac, at);
    b.size = le32(pac, at + 4);
    const uint64_t offset =
        le32(pac, at + 8) | static_cast<uint64_t>(le32(pac, at + 12)) << 32;
    // Subtracting after the first test keeps offset plus size from wrapping. In a 100-byte PAC,
    // offset 96 with size 8 fails because 8 exceeds the 4 bytes left.
    if (offset > pac.size() || b.size > pac.size() - offset)
      throw std::runtime_error("a buffer of the ticket's PAC lies outside it");
    b.offset = static_cast<size_t>(offset);
    buffers.push_back(b);
  }
  return buffers;
}

// Returns a reference into buffers, which must outlive it. If a type occurs twice, the first entry
// wins.
const PacBuffer &signature_buffer(const std::vector<PacBuffer> &buffers,
                                  uint32_t type, const char *name) {
  for (const PacBuffer &b : buffers)
    if (b.type == type) {
      // Callers read a 4-byte checksum type and subtract 4 from the size, which would wrap for
      // anything shorter.
      if (b.size < 4)
        throw std::runtime_error(std::string("the PAC's ") + name +
                                 " buffer is too short for a checksum type");
      return b;
    }
  throw std::runtime_error(std::string("the ticket's PAC has no ") + name +
                           " buffer");
}

// An encryption type whose keys make checksums of type cksumtype.
krb5_enctype enctype_for(krb5_context ctx, krb5_cksumtype cksumtype) {
  static const krb5_enctype candidates[] = {ENCTYPE_AES256_CTS_HMAC_SHA1_96,
                                            ENCTYPE_AES128_CTS_HMAC_SHA1_96,
                                            ENCTYPE_AES256_CTS_HMAC_SHA384_192,
                                            ENCTYPE_AES128_CTS_HMAC_SHA256_128,
                                            ENCTYPE_ARCFOUR_HMAC,
                                            ENCTYPE_CAMELLIA256_CTS_CMAC,
                                            ENCTYPE_CAMELLIA128_CTS_CMAC};
  for (const krb5_enctype e : candidates) {
    unsigned int count = 0;
    krb5_cksumtype *types = nullptr;
    // A candidate the library cannot answer for is passed over, so the search goes on with the
    // next one.
    if (krb5_c_keyed_checksum_types(ctx, e, &count, &types) != 0)
      continue;
    bool found = false;
    for (unsigned int i = 0; i < count; ++i)
      found = found || types[i] == cksumtype;
    krb5_free_cksumtypes(ctx, types);
    if (found)
      return e;
  }
  throw std::runtime_error("no encryption type makes the PAC's server "
                           "checksum type " +
                           std::to_string(cksumtype));
}

} // namespace

ForgedPac resign_server_checksum(krb5_context ctx, const Bytes &pac) {
  const std::vector<PacBuffer> buffers = pac_buffers(pac);
  const PacBuffer &server =
      signature_buffer(buffers, KRB5_PAC_SERVER_CHECKSUM, "server checksum");
  const PacBuffer &kdc =
      signature_buffer(buffers, KRB5_PAC_PRIVSVR_CHECKSUM, "KDC checksum");
  ForgedPac out;
  // The type field leads the buffer and the signature follows it, which is why 4 is added to
  // offsets and taken from sizes below.
  out.cksumtype = static_cast<krb5_cksumtype>(le32(pac, server.offset));

  // Only this copy is cleared, and the type fields stay because they are part of the signed bytes.
  // A 16-byte buffer has its last 12 bytes zeroed.
  Bytes zeroed = pac;
  for (const PacBuffer *b : {&server, &kdc})
    std::memset(zeroed.data() + b->offset + 4, 0, b->size - 4);

  krb5_keyblock key{};
  check_or_throw(
      ctx, krb5_c_make_random_key(ctx, enctype_for(ctx, out.cksumtype), &key),
      "krb5_c_make_random_key");
  krb5_data input{};
  input.data = reinterpret_cast<char *>(zeroed.data());
  input.length = static_cast<unsigned int>(zeroed.size());
  krb5_checksum sum{};
  const krb5_error_code ret = krb5_c_make_checksum(
      ctx, out.cksumtype, &key, KRB5_KEYUSAGE_APP_DATA_CKSUM, &input, &sum);
  // The result is checked only after the key is released, since check_or_throw would otherwise
  // leave with the key still allocated.
  krb5_free_keyblock_contents(ctx, &key);
  check_or_throw(ctx, ret, "cannot make a server checksum with another key");
  // The signature is patched in place, so a different length would overrun the buffer or leave old
  // bytes behind. A 16-byte buffer needs exactly 12.
  if (sum.length != server.size - 4) {
    krb5_free_checksum_contents(ctx, &sum);
    throw std::runtime_error("the PAC's server checksum buffer does not fit a "
                             "checksum of its own type");
  }
  // Starts from the PAC as given, not the zeroed copy, so the KDC signature survives. With the
  // server buffer at offset 128, the new signature starts at 132.
  out.pac = pac;
  std::memcpy(out.pac.data() + server.offset + 4, sum.contents, sum.length);
  out.signature_offset = server.offset + 4;
  out.signature_length = sum.length;
  krb5_free_checksum_contents(ctx, &sum);
  return out;
}

} // namespace qrl_test
