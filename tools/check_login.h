// qrl-pac-check --login: a real login on this host, end to end
// (check_login.cpp; the check itself is declared in checks.h).
//
// With the keys of the host's keytab the check gets a service ticket for one
// of its principals from the realm's KDC, accepts it through krb5_rd_req as
// root and as each service user, says whether the ticket carried a PAC,
// whether it verified, and what it holds; the module that the Kerberos
// library loads in the accepting process then hands that PAC to the agent as
// it does for every login.
#ifndef QRL_CHECK_LOGIN_H
#define QRL_CHECK_LOGIN_H

#include <string>

namespace qrl_check {

struct LoginOptions {
  std::string keytab;    // empty: the library's default keytab
  std::string principal; // empty: the keytab's first host/... principal
};

// "uid U, gid G, groups a,b" of the calling process, as the check's lines
// name whom a session or a login ran as.
std::string identity();

} // namespace qrl_check

#endif
