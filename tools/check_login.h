// qrl-pac-check --login: a real login on this host, end to end.
//
// With the keys of the host's keytab the check gets a service ticket for one
// of its principals from the realm's KDC, accepts it through krb5_rd_req as
// root and as each service user, says whether the ticket carried a PAC,
// whether it verified, and what it holds; the module that the Kerberos
// library loads in the accepting process then hands that PAC to the agent as
// it does for every login.
#ifndef QRL_CHECK_LOGIN_H
#define QRL_CHECK_LOGIN_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace qrl_check {

enum class LoginStatus { ok, fail, skip };

// Prints one line of the check (and counts a FAIL).
using LoginReport = std::function<void(LoginStatus, const std::string &check,
                                       const std::string &text)>;

// A user the ticket is accepted as. switch_to: take on the user's uid, gid
// and groups (initgroups) in the accepting child; otherwise accept as the
// user running the command.
struct LoginUser {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  bool switch_to = false;
  bool has_entry = true; // in the user database: initgroups applies
};

struct LoginOptions {
  std::string keytab;    // empty: the library's default keytab
  std::string principal; // empty: the keytab's first host/... principal
};

// Runs the login check and reports its lines: "login ticket", "login PAC"
// and "login as USER" for each user. module_loads: the module line passed,
// so the library will load the module in the accepting processes.
void check_login(const LoginOptions &options,
                 const std::vector<LoginUser> &users, bool module_loads,
                 const LoginReport &report);

// "uid U, gid G, groups a,b" of the calling process, as the check's lines
// name whom a session or a login ran as.
std::string identity();

} // namespace qrl_check

#endif
