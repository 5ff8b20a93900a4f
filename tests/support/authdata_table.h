// The authorization-data client table as the Kerberos library reads it, for
// tests and tools that load qrl_pac.so and drive it the way the library does.
#ifndef QRL_TEST_AUTHDATA_TABLE_H
#define QRL_TEST_AUTHDATA_TABLE_H

#include <krb5/krb5.h>
#include <stddef.h>

#include "authdata_client_table.h"

extern "C" {
// Exported by libkrb5, not declared in its headers.
krb5_error_code krb5_encrypt_tkt_part(krb5_context, const krb5_keyblock *,
                                      krb5_ticket *);
krb5_error_code encode_krb5_ticket(const krb5_ticket *, krb5_data **);
krb5_error_code krb5_auth_con_get_authdata_context(krb5_context,
                                                   krb5_auth_context,
                                                   krb5_authdata_context *);
}

namespace qrl_test {

// The table type itself (pac_plugin/authdata_client_table.h).
using AuthdataTable = krb5plugin_authdata_client_ftable_v0;

// The module's per-request record, as tests inspect it.
struct PacRequestContext {
  krb5_data pac;
  int32_t is_agent_self;
};

} // namespace qrl_test

#endif
