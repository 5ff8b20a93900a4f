// A PAC's server checksum made anew with another key, as a forger would:
// every other byte as it was, the KDC's checksum included. For the tests'
// forged tickets (tests/e2e/support/forge_cache.h).
#ifndef QRL_TEST_PAC_RESIGN_H
#define QRL_TEST_PAC_RESIGN_H

#include <krb5/krb5.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qrl_test {

struct ForgedPac {
  std::vector<uint8_t> pac;
  krb5_cksumtype cksumtype = 0; // the server checksum's type, kept
  // Where the new signature lies in pac: only these bytes differ.
  size_t signature_offset = 0;
  size_t signature_length = 0;
};

// The PAC with its server checksum made anew, over the PAC with both
// signatures zeroed as a verifier does, with a random key of an encryption
// type that makes checksums of the same type. Throws std::runtime_error
// saying what is wrong when the PAC has no such buffers or they do not fit.
ForgedPac resign_server_checksum(krb5_context ctx,
                                 const std::vector<uint8_t> &pac);

} // namespace qrl_test

#endif
