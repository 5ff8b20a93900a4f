// What --login's failures mean and what to do: a failure to get the ticket,
// by the library's code, and a ticket without a PAC.
#include "check_login_parts.h"

namespace qrl_check {

std::string ticket_advice(krb5_error_code code, const std::string &principal,
                          const std::string &realm) {
  switch (code) {
  case KRB5_KDC_UNREACH:
    return "no KDC of " + realm +
           " answered: check the realm's kdc entries in krb5.conf (or its "
           "DNS SRV records) and that the KDC is reachable from here";
  case KRB5_REALM_UNKNOWN:
  case KRB5_REALM_CANT_RESOLVE:
    return "the Kerberos library knows no KDC for " + realm +
           ": add the realm to krb5.conf or its SRV records to DNS";
  case KRB5KDC_ERR_C_PRINCIPAL_UNKNOWN:
    return "the KDC knows no account named " + principal +
           ": the host is not (or no longer) joined to " + realm +
           ", or the keytab is another domain's; join again or write the "
           "account's keytab again";
  case KRB5KDC_ERR_PREAUTH_FAILED:
  case KRB5KRB_AP_ERR_BAD_INTEGRITY:
  case KRB5KRB_AP_ERR_MODIFIED:
    return "the keytab's key is not the account's current key: its "
           "password changed after the keytab was written (a rejoin, a "
           "reset); services here cannot accept tickets either; write the "
           "keytab again (join again, or export it from the DC)";
  case KRB5_KT_NOTFOUND:
    return "the keytab holds no key for " + principal +
           ": name a principal it holds (klist -k lists them) with "
           "--principal, or its keytab with --keytab";
  case KRB5_KT_KVNONOTFOUND:
  case KRB5KDC_ERR_ETYPE_NOSUPP:
    return "the keytab holds no key for " + principal +
           " of an encryption type the KDC accepts: write the keytab again "
           "with the account's current (AES) keys";
  case KRB5KRB_AP_ERR_SKEW:
    return "this host's clock and the KDC's differ by more than the allowed "
           "skew: synchronize the clock (NTP); logins fail the same way";
  case KRB5KDC_ERR_CLIENT_REVOKED:
    return "the account is disabled, locked or expired in the directory: "
           "enable it";
  case KRB5KDC_ERR_S_PRINCIPAL_UNKNOWN:
    return "the KDC knows no service named " + principal +
           ": clients cannot get tickets for it either; add the name to the "
           "account's service principal names (servicePrincipalName)";
  default:
    return "fix what the library names; clients logging in to " + principal +
           " likely meet the same";
  }
}

NoPac no_pac_cause(const std::string &principal) {
  return {"the KDC issued the ticket for " + principal +
              " without a PAC, so logins to it carry none and the module has "
              "nothing to deliver",
          "on an Active Directory DC the likely cause is the service "
          "account's \"no authorization data required\" flag "
          "(NO_AUTH_DATA_REQUIRED, 0x2000000 in its userAccountControl): "
          "clear it. On an MIT KDC: the principal's +no_auth_data_required "
          "(kadmin: modprinc -no_auth_data_required " +
              principal + ") or disable_pac in the realm's kdc.conf"};
}

} // namespace qrl_check
