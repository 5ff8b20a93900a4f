// Logins to Debian's sample GSS-API service (gss-server, krb5-gss-samples)
// with gss-client, the library loading qrl_pac.so from its plug-in
// directory. gss-server asks for the source name, so the library copies the
// module's state through size/externalize/internalize on every connection;
// with -export it also exports and re-imports the whole context.
//
// Each login test runs twice: with qrl_pac.so alone in the plug-in
// directory, and with SSSD's sssd_pac_plugin.so (sssd-common, unpacked by
// ./run, see hosts.h) beside it, as on a host with SSSD installed: the
// library loads both, and qrl_pac still delivers once per login, never a
// forged PAC, and its part of an exported context still imports.
#include <cstdio>

#include "e2e_fixture.h"
#include "forge_cache.h"
#include "hosts.h"

namespace qrl_e2e {
namespace {

using QrlPacAlone = RealmKind<false>;
struct WithSssdPacPlugin : RealmKind<false> {
  static std::vector<std::string> extra_modules() {
    return {sssd_pac_plugin()};
  }
};

template <typename Kind> class GssService : public E2eTestBase<Kind> {
protected:
  using E2eTestBase<Kind>::agent;
  using E2eTestBase<Kind>::ctx;
  using E2eTestBase<Kind>::realm;

  // With SSSD's plug-in in the set: gss-server has it mapped.
  void expect_plugins_loaded(GssServer &server) {
    if constexpr (std::is_same_v<Kind, WithSssdPacPlugin>) {
      bool mapped = false;
      for (const auto &f : mapped_files(server.pid()))
        mapped = mapped || f.ends_with("/authdata/sssd_pac_plugin.so");
      EXPECT_TRUE(mapped) << "gss-server has not loaded sssd_pac_plugin.so";
    }
  }
};

struct PluginSetNames {
  template <typename Kind> static std::string GetName(int) {
    return std::is_same_v<Kind, WithSssdPacPlugin> ? "WithSssdPacPlugin"
                                                   : "QrlPacAlone";
  }
};
using PluginSets = ::testing::Types<QrlPacAlone, WithSssdPacPlugin>;
TYPED_TEST_SUITE(GssService, PluginSets, PluginSetNames);

TYPED_TEST(GssService, EachLoginDeliversTheTicketsPacOnce) {
  GssServer server(this->realm(), {});
  const CommandResult login = gss_login(this->realm(), server, 2);
  ASSERT_TRUE(login.ok()) << login.output;
  EXPECT_EQ(server.accepted(this->realm().user_principal()), 2U)
      << server.output();
  this->expect_plugins_loaded(server);

  // Both connections used the one cached service ticket.
  const TicketContents t =
      cached_ticket(this->ctx(), this->realm().service_principal());
  ASSERT_EQ(t.pacs.size(), 1U) << "the KDC issued no PAC";
  const auto records = this->agent().wait_for_records(2);
  ASSERT_EQ(records.size(), 2U) << this->agent().output();
  for (const AgentRecord &r : records)
    expect_delivery_of(r, t, t.pacs[0], this->ctx());
  EXPECT_EQ(this->agent().records_after().size(), 2U)
      << "copying the state through serialization must not deliver again";
}

TYPED_TEST(GssService, ExportedAndReimportedContextKeepsWorking) {
  GssServer server(this->realm(), {"-export", "-verbose"});
  const CommandResult login = gss_login(this->realm(), server);
  ASSERT_TRUE(login.ok()) << login.output;
  const std::string out = server.output();
  EXPECT_NE(out.find("Exported context:"), std::string::npos) << out;
  EXPECT_NE(out.find("Importing context:"), std::string::npos) << out;
  EXPECT_EQ(server.accepted(this->realm().user_principal()), 1U) << out;
  this->expect_plugins_loaded(server);

  const TicketContents t =
      cached_ticket(this->ctx(), this->realm().service_principal());
  ASSERT_EQ(t.pacs.size(), 1U);
  const auto records = this->agent().wait_for_records(1);
  ASSERT_EQ(records.size(), 1U) << this->agent().output();
  expect_delivery_of(records[0], t, t.pacs[0], this->ctx());
  EXPECT_EQ(this->agent().records_after().size(), 1U)
      << "re-importing the context must not deliver again";
}

// A context exported by a Python acceptor carries qrl_pac's part, and once
// imported elsewhere its initiator name still gives the ticket's PAC
// (urn:mspac:); nothing is delivered again.
TYPED_TEST(GssService, ExportedContextImportsWithThePac) {
  TempDir dir("qrl-export");
  const std::string exported = dir / "context";
  const HostLogin l =
      python_accept(python_initiate(this->realm().gss_service_name()),
                    this->realm().keytab(), exported);
  ASSERT_TRUE(l.ok) << l.output;
  ASSERT_EQ(this->agent().wait_for_records(1).size(), 1U)
      << this->agent().output();
  EXPECT_NE(read_file(exported).find("qrl_pac"), std::string::npos)
      << "the exported context does not carry the module's part";

  const TicketContents t =
      cached_ticket(this->ctx(), this->realm().service_principal());
  ASSERT_EQ(t.pacs.size(), 1U);
  const CommandResult imported = python_import(exported, false);
  ASSERT_TRUE(imported.ok()) << imported.output;
  EXPECT_NE(imported.output.find("pac_sha256=" + pac_digest(t.pacs[0])),
            std::string::npos)
      << "the imported context must give the ticket's PAC:\n"
      << imported.output;
  EXPECT_EQ(this->agent().records_after().size(), 1U);
}

// gss-client takes the forged ticket from the ccache (its PAC's server
// checksum made with another key): the login succeeds, nothing is delivered.
TYPED_TEST(GssService, LoginWithForgedTicketInTheCacheDeliversNothing) {
  GssServer server(this->realm(), {});
  ASSERT_TRUE(gss_login(this->realm(), server).ok());
  ASSERT_EQ(this->agent().wait_for_records(1).size(), 1U)
      << this->agent().output();

  const ForgedCacheEntry f =
      forge_cached_ticket(this->ctx(), this->realm().service_principal());
  const CommandResult login = gss_login(this->realm(), server);
  ASSERT_TRUE(login.ok()) << login.output;
  EXPECT_EQ(server.accepted(this->realm().user_principal()), 2U)
      << server.output();
  this->expect_plugins_loaded(server);
  EXPECT_EQ(cached_ticket(this->ctx(), this->realm().service_principal()).pacs,
            std::vector<Bytes>{f.forged_pac})
      << "the cached ticket must still be the forged one";
  EXPECT_EQ(this->agent().records_after().size(), 1U) << this->agent().output();
}

// --- Logins with the agent unreachable -------------------------------------

enum class AgentState { absent, accepts_never_reads, queue_full };

struct UnreachableCase {
  const char *name;
  AgentState state;
  const char *deadline_ms; // QRL_KVEX_TIMEOUT_MS; null: the default, 250
  double bound_ms;         // generous: a login that waits longer fails
};

class GssAgentUnreachable
    : public E2eTestBase<QrlPacAlone>,
      public ::testing::WithParamInterface<UnreachableCase> {};

TEST_P(GssAgentUnreachable, LoginSucceedsWithoutWaitingPastTheDeadline) {
  const UnreachableCase &c = GetParam();
  // For comparison: the same login with the agent up.
  double baseline_ms = 0;
  {
    GssServer server(realm(), {"-once"});
    const CommandResult login = gss_login(realm(), server);
    ASSERT_TRUE(login.ok()) << login.output;
    ASSERT_EQ(agent().wait_for_records(1).size(), 1U) << agent().output();
    baseline_ms = login.millis;
  }

  TempDir nowhere("qrl-noagent");
  std::unique_ptr<StalledAgent> stalled;
  if (c.state == AgentState::absent) {
    setenv("QRL_KVEX_SOCKET", (nowhere / "kvex.sock").c_str(), 1);
  } else {
    stalled = std::make_unique<StalledAgent>(
        c.state == AgentState::queue_full
            ? StalledAgent::Mode::queue_full
            : StalledAgent::Mode::accepts_never_reads);
    stalled->point_clients_here();
  }
  if (c.deadline_ms != nullptr)
    setenv("QRL_KVEX_TIMEOUT_MS", c.deadline_ms, 1);

  // The server is started after the settings so that it inherits them.
  GssServer server(realm(), {"-once"});
  const CommandResult login = gss_login(realm(), server);
  ASSERT_TRUE(login.ok()) << login.output;
  EXPECT_EQ(server.accepted(realm().user_principal()), 1U) << server.output();
  std::printf("gss-client login, agent up: %.1f ms; agent %s (deadline %s "
              "ms): %.1f ms\n",
              baseline_ms, c.name,
              c.deadline_ms != nullptr ? c.deadline_ms : "250", login.millis);
  EXPECT_LT(login.millis, c.bound_ms);
}

INSTANTIATE_TEST_SUITE_P(
    E2e, GssAgentUnreachable,
    ::testing::Values(
        // A long deadline, so that any wait on an absent agent would show.
        UnreachableCase{"Absent", AgentState::absent, "5000", 2000.0},
        UnreachableCase{"AcceptsNeverReads", AgentState::accepts_never_reads,
                        nullptr, 250.0 + 2000.0},
        UnreachableCase{"ListenQueueFull", AgentState::queue_full, nullptr,
                        250.0 + 2000.0}),
    [](const ::testing::TestParamInfo<UnreachableCase> &info) {
      return std::string(info.param.name);
    });

} // namespace
} // namespace qrl_e2e
