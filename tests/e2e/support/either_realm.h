// The fixture of an end-to-end test built twice, as the hosts and services
// tests are: for a throwaway MIT realm (one per test suite, of the realm
// kind Kind), and with QRL_E2E_AD for the throwaway Samba AD DC of
// e2e_ad_fixture.h (one per program) and its users in no extra groups, in 50
// and in 1,000. A test reaches either through the same calls: the users,
// kinit, the service, its keytab, and what the PAC must hold.
#ifndef QRL_E2E_EITHER_REALM_H
#define QRL_E2E_EITHER_REALM_H

#include <cstdio>
#include <string>
#include <vector>

#include "e2e_fixture.h"
#ifdef QRL_E2E_AD
#include "e2e_ad_fixture.h"
#endif

namespace qrl_e2e {

// Who logs in: its name and how many groups it is in.
struct LoginUser {
  const char *name;
  int groups;
};

#ifdef QRL_E2E_AD
template <typename Kind = void> class EitherRealm : public AdTest {
public:
  static std::vector<LoginUser> users() {
    std::vector<LoginUser> all;
    for (const AdUserKind &u : kAdUsers)
      all.push_back({u.name, u.groups});
    return all;
  }

protected:
  static void kinit(const LoginUser &u) { dc().kinit(dc().user(u.name)); }
  static std::string principal_of(const LoginUser &u) {
    return dc().user(u.name).principal;
  }
  static std::string realm_name() { return dc().realm(); }
  static std::string service_keytab() { return dc().keytab(); }
  static std::string gss_service() { return kAdGssService; }
  // What the directory says the PAC of ticket t must hold for u (Samba's
  // decoder): the user's SID, exactly its groups, the ticket's client info;
  // and the buffers Samba 4.17 issues: logon info, client info, UPN/DNS
  // info, server and KDC checksums, ticket and full checksums.
  static void expect_pac_of(const LoginUser &u, const TicketContents &t) {
    ASSERT_EQ(t.pacs.size(), 1U);
    const PacInfo p = pac_info(t.pacs[0]);
    expect_pac_describes(p, dc().user(u.name), t);
    EXPECT_EQ(p.buffer_types, (std::vector<uint32_t>{1, 10, 12, 6, 7, 16, 19}));
    std::string extra;
    for (const PacSid &s : p.extra_sids)
      extra += " " + s.sid;
    std::printf("%s: PAC of %zu bytes, %zu group RIDs, extra SIDs:%s\n", u.name,
                p.size, p.groups.size(),
                extra.empty() ? " none" : extra.c_str());
  }
};
#else
template <typename Kind = RealmKind<false>>
class EitherRealm : public E2eTestBase<Kind> {
  using Base = E2eTestBase<Kind>;

public:
  static std::vector<LoginUser> users() { return {{"alice", 0}}; }

protected:
  static void kinit(const LoginUser &) { Base::realm().kinit(); }
  static std::string principal_of(const LoginUser &) {
    return Base::realm().user_principal();
  }
  static std::string realm_name() { return Base::realm().name(); }
  static std::string service_principal() {
    return Base::realm().service_principal();
  }
  static std::string service_keytab() { return Base::realm().keytab(); }
  static std::string gss_service() { return Base::realm().gss_service_name(); }
  // An MIT KDC's PAC holds no directory information to check.
  static void expect_pac_of(const LoginUser &, const TicketContents &) {}
};
#endif

} // namespace qrl_e2e

#endif
