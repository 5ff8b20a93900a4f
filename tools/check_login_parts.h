// The parts of qrl-pac-check --login (check_login.cpp runs them; the
// comment there says how the ticket is obtained and accepted), one file
// each: the ticket (check_login_ticket.cpp), the keytab's entries and their
// copy into memory (check_login_keytab.cpp), the accepting child per user
// (check_login_accept.cpp), the PAC's description (check_login_pac.cpp) and
// what a failure means (check_login_advice.cpp).
#ifndef QRL_CHECK_LOGIN_PARTS_H
#define QRL_CHECK_LOGIN_PARTS_H

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <krb5/krb5.h>

#include "check_login.h"
#include "checks.h"

namespace qrl_check {

using Bytes = std::vector<uint8_t>;

struct Ticket {
  std::string principal; // as given or found
  std::string keytab;    // the keytab's name
  Bytes ap_req;
};

// Gets the ticket in a child, each exchange with the KDC within a time
// limit; prints what it waits for and the "login ticket" line.
std::optional<Ticket> ticket_in_child(const LoginOptions &options);

// What a child says about its acceptance: a letter, a text, the PAC.
//   O  accepted; the PAC verified      N  accepted; no PAC in the ticket
//   V  accepted; the PAC did not verify  F  not accepted (or set-up failed)
struct Answer {
  char status = 'F';
  std::string text;
  std::string who; // the child's uid, gid and groups when it accepted
  Bytes pac;
  pid_t pid = 0; // the child's
};

// Accepts t as u in a child with a time limit: the answer, or a failure
// that says how the child ended.
Answer accept_as(const Ticket &t, const User &u);

// "the ticket carries a PAC of N bytes, sha256 ...; user ..." for the
// login PAC line.
std::string describe_pac(krb5_context ctx, const Bytes &bytes);

// What a failure to get the ticket means, by the library's code.
std::string ticket_advice(krb5_error_code code, const std::string &principal,
                          const std::string &realm);
// Why a ticket carries no PAC, and what to do.
struct NoPac {
  std::string what;
  std::string advice;
};
NoPac no_pac_cause(const std::string &principal);

// Calls f for each entry of kt; returns the error that ended the walk
// (0 at its end).
template <typename F>
krb5_error_code for_each_entry(krb5_context ctx, krb5_keytab kt, F &&f) {
  krb5_kt_cursor cursor{};
  krb5_error_code code = krb5_kt_start_seq_get(ctx, kt, &cursor);
  if (code != 0)
    return code;
  krb5_keytab_entry entry{};
  while ((code = krb5_kt_next_entry(ctx, kt, &entry, &cursor)) == 0) {
    const bool more = f(entry);
    (void)krb5_free_keytab_entry_contents(ctx, &entry);
    if (!more)
      break;
  }
  (void)krb5_kt_end_seq_get(ctx, kt, &cursor);
  return code == KRB5_KT_END ? 0 : code;
}

bool is_host_principal(krb5_context ctx, krb5_const_principal p);
// A one-component name in kt (an account's own name) that has a key equal
// to one of principal's: the same account. Copied into *account.
bool account_with_same_key(krb5_context ctx, krb5_keytab kt,
                           krb5_const_principal principal,
                           krb5_principal *account);
// Copies principal's keys from the keytab from into the memory keytab to:
// empty, or what went wrong.
std::string copy_keys(krb5_context ctx, const std::string &from,
                      krb5_const_principal principal, krb5_keytab to);

} // namespace qrl_check

#endif
