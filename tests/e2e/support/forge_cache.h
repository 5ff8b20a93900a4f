// A forged service ticket put into the user's credential cache, so that a
// real client (ssh, curl, gss-client) presents it at its next login.
//
// The user's cached ticket for a service is decrypted with the service key
// from the keytab, the server checksum of its PAC is made anew with a random
// key (of an encryption type that gives the same kind of checksum), the
// ticket is encrypted again with the service key and stored back in place of
// the original, with the same session key and times. The ticket is then
// still one the service accepts, but its PAC's server signature no longer
// verifies with the service key. Every other byte of the PAC, the KDC's
// checksum included, stays as the KDC made it.
#ifndef QRL_E2E_FORGE_CACHE_H
#define QRL_E2E_FORGE_CACHE_H

#include <krb5/krb5.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qrl_e2e {

struct ForgedCacheEntry {
  std::string client; // the ticket's client, as the library prints it
  std::string server; // the ticket's server principal
  size_t entries = 0; // ccache entries replaced (one per cached name)
  krb5_cksumtype server_checksum_type = 0; // kept from the KDC's PAC
  std::vector<uint8_t> original_pac;       // as the KDC issued it
  std::vector<uint8_t> forged_pac;         // now in the cached ticket
  // Where the server checksum's signature bytes lie in the PAC: only these
  // differ between original_pac and forged_pac.
  size_t signature_offset = 0;
  size_t signature_length = 0;
};

// Replaces every ticket for server in the default ccache (matched by name in
// any realm, so also an entry stored under the referral realm) with the
// forged one described above. keytab: the service keytab (the default one
// when empty). The cache is rewritten only when every entry could be forged:
// on failure (no such ticket, no PAC in it, no key for it) it throws
// std::runtime_error saying what is missing, and the cache is unchanged.
ForgedCacheEntry forge_cached_ticket(krb5_context ctx,
                                     const std::string &server,
                                     const std::string &keytab = "");

} // namespace qrl_e2e

#endif
