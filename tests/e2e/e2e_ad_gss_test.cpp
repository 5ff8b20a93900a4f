// Logins with tickets from a real Active Directory KDC (a throwaway Samba AD
// DC) to Debian's gss-server, plain and with -export (the context exported
// and re-imported, the module's state with it), for a user in no extra
// groups, in 50 and in 1,000: each login delivers the ticket's PAC once and
// whole, with the ticket's client (as kinit typed it: alice@SAMBA.TEST) and
// times, and the PAC holds the user's SID and exactly its groups. Each
// also with SSSD's sssd_pac_plugin.so (sssd-common) beside qrl_pac.so in
// the plug-in directory, as on a host with SSSD: the same one delivery.
#include <cstdio>

#include "e2e_ad_fixture.h"
#include "hosts.h"

namespace qrl_e2e {
namespace {

struct GssCase {
  AdUserKind user;
  bool export_context;
  bool sssd_pac_plugin;
};

class AdGssService : public AdTest,
                     public ::testing::WithParamInterface<GssCase> {};

TEST_P(AdGssService, LoginDeliversTheTicketsPacOnceWithTheUsersGroups) {
  const GssCase &c = GetParam();
  // The plug-in set of this test (the namespaces stay as entered).
  PluginSetup plugins;
  if (c.sssd_pac_plugin)
    plugins.extra_modules = {sssd_pac_plugin()};
  ASSERT_EQ(enter_plugin_namespace(plugins), "");
  const SambaUser &user = dc().user(c.user.name);
  dc().kinit(user);
  std::vector<std::string> options;
  if (c.export_context)
    options = {"-export", "-verbose"};
  GssServer server(kAdGssService, options);
  const CommandResult login = gss_login(server);
  ASSERT_TRUE(login.ok()) << login.output;
  bool sssd_mapped = false;
  for (const auto &f : mapped_files(server.pid()))
    sssd_mapped = sssd_mapped || f.ends_with("/authdata/sssd_pac_plugin.so");
  EXPECT_EQ(sssd_mapped, c.sssd_pac_plugin);
  const std::string out = server.output();
  EXPECT_EQ(server.accepted(user.principal), 1U) << out;
  if (c.export_context) {
    EXPECT_NE(out.find("Exported context:"), std::string::npos) << out;
    EXPECT_NE(out.find("Importing context:"), std::string::npos) << out;
  }

  const TicketContents t = cached_ticket(ctx(), service_principal());
  EXPECT_EQ(t.client, user.principal);
  const auto records = agent().wait_for_records(1);
  ASSERT_EQ(records.size(), 1U) << agent().output();
  expect_delivery_of_ticket(records[0], t);
  EXPECT_EQ(agent().records_after().size(), 1U)
      << "one login must deliver once, whatever copies of the module's "
         "state the library makes";
  const PacInfo p = pac_info(t.pacs.at(0));
  expect_pac_describes(p, user, t);
  std::printf("%s (%d groups)%s%s: gss-client login %.1f ms, PAC of %zu "
              "bytes delivered\n",
              user.name.c_str(), c.user.groups,
              c.export_context ? ", context exported" : "",
              c.sssd_pac_plugin ? ", with sssd_pac_plugin.so" : "",
              login.millis, p.size);
}

std::vector<GssCase> cases() {
  std::vector<GssCase> all;
  for (const bool sssd : {false, true})
    for (const bool export_context : {false, true})
      for (const AdUserKind &u : kAdUsers)
        all.push_back({u, export_context, sssd});
  return all;
}

INSTANTIATE_TEST_SUITE_P(
    E2e, AdGssService, ::testing::ValuesIn(cases()),
    [](const ::testing::TestParamInfo<GssCase> &info) {
      return std::string(info.param.user.name) +
             (info.param.export_context ? "_Exported" : "_Plain") +
             (info.param.sssd_pac_plugin ? "_WithSssdPacPlugin" : "");
    });

} // namespace
} // namespace qrl_e2e
