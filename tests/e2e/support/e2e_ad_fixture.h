// GoogleTest support for end-to-end tests against a Samba AD DC: one DC per
// test program (a global environment; provisioning takes seconds) inside a
// plug-in namespace with a private loopback network and PID namespace, the
// users the tests log in as, a fresh stand-in agent per test that keeps a
// copy of every PAC it receives, and the checks of a delivery against the
// ticket and the directory.
#ifndef QRL_E2E_AD_FIXTURE_H
#define QRL_E2E_AD_FIXTURE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "e2e_support.h"
#include "pac_builder.h"
#include "samba_dc.h"

namespace qrl_e2e {

// The users of every AD test program, by how many groups they are in.
struct AdUserKind {
  const char *name;
  int groups;
};
inline constexpr AdUserKind kAdUsers[] = {
    {"alice", 0}, {"bob", 50}, {"carol", 1000}};
// The service the tests log in to, and its account.
inline constexpr const char *kAdServiceSpn = "host/localhost";
inline constexpr const char *kAdGssService = "host@localhost";

class AdDomain : public ::testing::Environment {
public:
  void SetUp() override {
    PluginSetup setup;
    setup.private_network = true;
    setup.private_pids = true;
    skip_reason_ = enter_plugin_namespace(setup);
    if (!skip_reason_.empty())
      return;
    dc_ = std::make_unique<SambaDc>();
    const double begin = now_ms();
    for (const AdUserKind &kind : kAdUsers) {
      SambaUserSpec wanted;
      wanted.name = kind.name;
      wanted.password = std::string("Pw-") + kind.name + "-4711!";
      for (int i = 0; i < kind.groups; ++i) {
        std::string number = std::to_string(i);
        number.insert(0, 4 - std::min<size_t>(4, number.size()), '0');
        wanted.groups.push_back("qrl-" + wanted.name + "-g" + number);
      }
      dc_->add_user(wanted);
    }
    const double users_ms = now_ms() - begin;
    SambaServiceSpec service;
    service.spns = {kAdServiceSpn};
    dc_->add_service(service);
    std::printf("Samba AD DC: provisioned in %.0f ms, KDC up %.0f ms after "
                "start, users (%d, %d and %d groups) in %.0f ms\n",
                dc_->provision_ms(), dc_->start_ms(), kAdUsers[0].groups,
                kAdUsers[1].groups, kAdUsers[2].groups, users_ms);
  }
  void TearDown() override { dc_.reset(); }

  static AdDomain &get() {
    static AdDomain *env = [] {
      auto *e = new AdDomain; // owned by GoogleTest once registered
      ::testing::AddGlobalTestEnvironment(e);
      return e;
    }();
    return *env;
  }
  const std::string &skip_reason() const { return skip_reason_; }
  SambaDc *dc() const { return dc_.get(); }

private:
  std::string skip_reason_;
  std::unique_ptr<SambaDc> dc_;
};

// Registered before main runs, so that the DC exists before the first test.
inline AdDomain &ad_domain_registered = AdDomain::get();

class AdTest : public AgentTestBase {
protected:
  void SetUp() override {
    AdDomain &domain = AdDomain::get();
    if (!domain.skip_reason().empty())
      GTEST_SKIP() << domain.skip_reason();
    if (domain.dc() == nullptr)
      GTEST_SKIP() << "the Samba DC could not be set up (see above)";
    start_agent();
  }

  static SambaDc &dc() { return *AdDomain::get().dc(); }
  std::string service_principal() const {
    return dc().principal(kAdServiceSpn);
  }

  // The PAC bytes the agent received for a record.
  Bytes received_pac(const AgentRecord &r) const {
    return agent().received_pac(r.seq);
  }

  // A delivery of ticket t's PAC, whole: the record's client, times, size
  // and digest are the ticket's, and the agent received exactly its bytes.
  void expect_delivery_of_ticket(const AgentRecord &r,
                                 const TicketContents &t) {
    ASSERT_EQ(t.pacs.size(), 1U) << "the DC's ticket carries no PAC";
    expect_delivery_of(r, t, t.pacs[0], ctx());
    EXPECT_EQ(received_pac(r), t.pacs[0])
        << "the PAC the agent received differs from the ticket's";
  }

  // What the directory says the PAC must hold for user, checked with
  // Samba's decoder: the user's SID, exactly the groups it was put in plus
  // its primary group Domain Users, the client info of the ticket.
  static void expect_pac_describes(const PacInfo &p, const SambaUser &user,
                                   const TicketContents &t) {
    ASSERT_TRUE(p.has_logon_info) << "no logon information in the PAC";
    EXPECT_EQ(p.account_name, user.name);
    EXPECT_EQ(p.logon_domain, dc().options().domain);
    EXPECT_EQ(p.domain_sid, dc().domain_sid());
    EXPECT_EQ(p.user_sid, user.sid);
    EXPECT_EQ(p.user_rid, user.rid);
    EXPECT_EQ(p.primary_group_rid, 513U);
    EXPECT_EQ(user.primary_group.rid, 513U);

    std::set<std::string> expected = {user.primary_group.sid};
    for (const SambaGroup &g : user.groups)
      expected.insert(g.sid);
    std::set<std::string> actual;
    for (const PacGroupRid &g : p.groups) {
      actual.insert(g.sid);
      // SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED
      EXPECT_EQ(g.attributes, 7U) << g.sid;
    }
    EXPECT_EQ(p.groups.size(), actual.size()) << "a group is listed twice";
    EXPECT_EQ(actual, expected);
    // The extra SIDs hold only what AD adds for a password logon: the
    // authentication authority asserted identity, S-1-18-1 (no group of the
    // domain rides there instead).
    std::set<std::string> extra;
    for (const PacSid &s : p.extra_sids)
      extra.insert(s.sid);
    EXPECT_EQ(extra, std::set<std::string>{"S-1-18-1"});

    ASSERT_TRUE(p.has_upn_dns_info);
    EXPECT_EQ(p.upn, user.name + "@" + lower(dc().realm()));
    EXPECT_EQ(p.dns_domain, dc().realm());
    ASSERT_TRUE(p.has_client_info);
    EXPECT_EQ(p.client_time, t.authtime);
  }

  static std::string lower(std::string s) {
    for (char &c : s)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
};

} // namespace qrl_e2e

#endif
