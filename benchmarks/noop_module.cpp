// qrl_bench_noop.so: an authorization-data client module that claims type
// 128 (the PAC) and does nothing with it. Placed alone in the library's
// plug-in directory it shows what the library itself pays, on every
// krb5_rd_req, for finding, opening and calling a module that claims the
// PAC: the same slots as qrl_pac.so is called through, with empty bodies.
#include <cerrno>

#include <krb5/krb5.h>

#include "authdata_table.h"

namespace {

krb5_error_code noop_init(krb5_context, void **plugin_context) {
  *plugin_context = nullptr;
  return 0;
}

void noop_fini(krb5_context, void *) {}

void noop_flags(krb5_context, void *, krb5_authdatatype, krb5_flags *flags) {
  *flags = 0x02; // AD_USAGE_TGS_REQ, as qrl_pac.so answers
}

// A non-null request context, as the library expects of request_init; the
// module never looks at it.
char noop_record;

krb5_error_code noop_request_init(krb5_context, krb5_authdata_context, void *,
                                  void **request_context) {
  *request_context = &noop_record;
  return 0;
}

void noop_request_fini(krb5_context, krb5_authdata_context, void *, void *) {}

krb5_error_code noop_import(krb5_context, krb5_authdata_context, void *, void *,
                            krb5_authdata **, krb5_boolean,
                            krb5_const_principal) {
  return 0;
}

krb5_error_code noop_verify(krb5_context, krb5_authdata_context, void *, void *,
                            const krb5_auth_context *, const krb5_keyblock *,
                            const krb5_ap_req *) {
  return 0;
}

krb5_error_code noop_size(krb5_context, krb5_authdata_context, void *, void *,
                          size_t *total) {
  *total += 4;
  return 0;
}

krb5_error_code noop_externalize(krb5_context, krb5_authdata_context, void *,
                                 void *, krb5_octet **cursor, size_t *remain) {
  if (*remain < 4)
    return ENOMEM;
  for (int i = 0; i < 4; ++i)
    *(*cursor)++ = 0;
  *remain -= 4;
  return 0;
}

krb5_error_code noop_internalize(krb5_context, krb5_authdata_context, void *,
                                 void *, krb5_octet **cursor, size_t *remain) {
  if (*remain < 4)
    return EINVAL;
  *cursor += 4;
  *remain -= 4;
  return 0;
}

const char noop_name[] = "qrl_bench_noop";
const krb5_authdatatype noop_types[] = {KRB5_AUTHDATA_WIN2K_PAC, 0};

} // namespace

extern "C" __attribute__((visibility("default")))
const qrl_test::AuthdataTable authdata_client_0 = {
    noop_name,   noop_types,        noop_init,         noop_fini,
    noop_flags,  noop_request_init, noop_request_fini, nullptr,
    nullptr,     nullptr,           nullptr,           nullptr,
    noop_import, nullptr,           nullptr,           noop_verify,
    noop_size,   noop_externalize,  noop_internalize,  nullptr,
};
