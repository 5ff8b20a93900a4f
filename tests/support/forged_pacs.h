// The PACs a forger can make that parse but must not verify: one list for
// the unit, end-to-end, release-matrix and robustness tests, which each put
// every row through their own path (the module's table, krb5_rd_req, another
// MIT release, hostile tickets). A new forgery is one row here.
#ifndef QRL_TEST_FORGED_PACS_H
#define QRL_TEST_FORGED_PACS_H

#include <krb5/krb5.h>

#include <array>
#include <cstddef>

#include "pac_builder.h"

namespace qrl_test {

enum class Forgery {
  other_server_key, // the server checksum made with a key not the service's
  other_client,     // names mallory in the client's realm
  other_authtime,   // one second after the ticket's authtime
};

struct ForgedPacCase {
  const char *name; // a test name: "SignedWithAnotherKey"
  Forgery forgery;
  // What krb5_pac_verify says of it, given the ticket's client, authtime
  // and the service key.
  krb5_error_code verify_code;
};

inline constexpr std::array<ForgedPacCase, 3> kForgedPacCases = {{
    {"SignedWithAnotherKey", Forgery::other_server_key,
     KRB5KRB_AP_ERR_MODIFIED},
    {"NamesAnotherClient", Forgery::other_client, KRB5KRB_AP_WRONG_PRINC},
    {"OtherAuthtime", Forgery::other_authtime, KRB5KRB_AP_WRONG_PRINC},
}};

// What a genuine PAC for the ticket is signed for and with.
struct PacFor {
  krb5_const_principal client = nullptr;
  krb5_timestamp authtime = 0;
  const krb5_keyblock *server_key = nullptr;
  const krb5_keyblock *kdc_key = nullptr;
  size_t size = 0; // as signed_pac's total_size; 0: the smallest
};

// signed_pac of genuine with the one input that forgery changes.
Bytes forged_pac(krb5_context ctx, Forgery forgery, const PacFor &genuine);

} // namespace qrl_test

#endif
