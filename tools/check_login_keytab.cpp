// --login's use of the keytab: which of its principals is a host/...
// one, which account shares a principal's keys, and the copy of a
// principal's keys into a memory keytab for the accepting child.
#include <strings.h>

#include "check_login_parts.h"
#include "krb5_handles.h"

namespace qrl_check {

bool is_host_principal(krb5_context ctx, krb5_const_principal p) {
  (void)ctx;
  if (p->length != 2 || p->data[0].length != 4)
    return false;
  return strncasecmp(p->data[0].data, "host", 4) == 0;
}

bool account_with_same_key(krb5_context ctx, krb5_keytab kt,
                           krb5_const_principal principal,
                           krb5_principal *account) {
  std::vector<std::pair<krb5_enctype, Bytes>> keys;
  (void)for_each_entry(ctx, kt, [&](const krb5_keytab_entry &e) {
    if (krb5_principal_compare(ctx, e.principal, principal) != 0)
      keys.emplace_back(e.key.enctype,
                        Bytes(e.key.contents, e.key.contents + e.key.length));
    return true;
  });
  (void)for_each_entry(ctx, kt, [&](const krb5_keytab_entry &e) {
    if (e.principal->length != 1 ||
        !krb5_realm_compare(ctx, e.principal, principal))
      return true;
    const Bytes key(e.key.contents, e.key.contents + e.key.length);
    for (const auto &[enctype, bytes] : keys)
      if (enctype == e.key.enctype && bytes == key)
        return krb5_copy_principal(ctx, e.principal, account) != 0;
    return true;
  });
  return *account != nullptr;
}

std::string copy_keys(krb5_context ctx, const std::string &from,
                      krb5_const_principal principal, krb5_keytab to) {
  krb5_keytab raw = nullptr;
  krb5_error_code code = krb5_kt_resolve(ctx, from.c_str(), &raw);
  const qrl_krb5::Keytab kt(ctx, code == 0 ? raw : nullptr);
  size_t copied = 0;
  krb5_error_code added = 0;
  if (code == 0)
    code = for_each_entry(ctx, kt.get(), [&](krb5_keytab_entry &e) {
      if (krb5_principal_compare(ctx, e.principal, principal) == 0)
        return true;
      added = krb5_kt_add_entry(ctx, to, &e);
      copied += added == 0 ? 1 : 0;
      return added == 0;
    });
  if (code == 0)
    code = added;
  if (code != 0)
    return "cannot copy the keys from " + from +
           " into a memory keytab: " + qrl_krb5::message(ctx, code);
  if (copied == 0)
    return from + " holds no keys for the principal";
  return "";
}

} // namespace qrl_check
