// Logins to Debian's sample GSS-API service (gss-server, krb5-gss-samples)
// with gss-client, the library loading qrl_pac.so from its plug-in
// directory. gss-server asks for the source name, so the library copies the
// module's state through size/externalize/internalize on every connection;
// with -export it also exports and re-imports the whole context. Each login
// delivers the ticket's PAC once and whole, with the ticket's client and
// times; a forged ticket in the cache logs in and delivers nothing. Outside
// the arm64 build each login test also runs with SSSD's sssd_pac_plugin.so
// (sssd-common, unpacked by a CTest fixture, see hosts.h) beside qrl_pac.so, as on a
// host with SSSD installed: the library loads both, and qrl_pac still
// delivers once per login and its part of an exported context still imports.
//
// Built three times, as the hosts and services tests are:
//  - e2e_gss_test: tickets of a throwaway MIT realm, this machine's
//    gss-server; also logins with the agent unreachable;
//  - e2e_ad_gss_test (QRL_E2E_AD, either_realm.h): tickets of a throwaway Samba
//  AD DC,
//    for users in no extra groups, in 50 and in 1,000, whose PACs hold the
//    user's SID and exactly its groups (read by Samba's decoder);
//  - e2e_arm64_gss_test (QRL_E2E_GSS_ARM64): the MIT realm, and Debian 12's
//    arm64 gss-server (krb5-gss-samples:arm64) under qemu-aarch64-static
//    with the arm64 root as its prefix, so that the arm64 libkrb5 loads the
//    arm64 qrl_pac.so from its own plug-in directory and reaches the agent
//    through the arm64 stand-in libkvex.so.0. Needs the arm64 build (./run
//    test makes it; ./run package --arch arm64 too) and its root: without
//    them the tests are skipped and say so.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "either_realm.h"
#include "forge_cache.h"
#include "hosts.h"

namespace qrl_e2e {
namespace {

#ifdef QRL_E2E_GSS_ARM64
const std::string kArm64Build = QRL_ARM64_BUILD;
const std::string kArm64Root = QRL_ARM64_ROOT;
constexpr const char *kArm64PluginDir =
    "/usr/lib/aarch64-linux-gnu/krb5/plugins";

bool is_file(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string arm64_module() { return kArm64Build + "/pac_plugin/qrl_pac.so"; }
std::string arm64_kvex() { return kArm64Build + "/standins/kvex/libkvex.so.0"; }
std::string arm64_gss_server() { return kArm64Root + "/usr/bin/gss-server"; }

// Why the arm64 login cannot be tried here, or "".
std::string missing_arm64_parts() {
  for (const std::string &f :
       {arm64_module(), arm64_kvex(), arm64_gss_server()})
    if (!is_file(f))
      return f + " not found: build the arm64 module and its root first "
                 "(./run test or ./run package --arch arm64)";
  const CommandResult qemu = run_command({"qemu-aarch64-static", "--version"});
  if (!qemu.ok())
    return "qemu-aarch64-static cannot be run (apt-get install "
           "qemu-user-static): " +
           qemu.output;
  return "";
}

// Whether the emulated process has the arm64 module mapped (the emulator
// maps the guest's libraries from the files themselves).
bool maps_arm64_module(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  const std::string wanted =
      kArm64Root + kArm64PluginDir + std::string("/authdata/qrl_pac.so");
  for (std::string line; std::getline(maps, line);)
    if (line.find(wanted) != std::string::npos)
      return true;
  return false;
}
#endif

#ifdef QRL_E2E_GSS_ARM64
// The MIT realm, the arm64 root's plug-in tree holding the arm64 module.
struct Arm64Realm {
  static RealmOptions options() { return RealmKind<false>::options(); }
  static std::string adjust(PluginSetup &setup) {
    std::string missing = missing_arm64_parts();
    if (!missing.empty())
      return missing;
    setup.root = kArm64Root;
    setup.plugin_dir = kArm64PluginDir;
    setup.module = arm64_module();
    setup.kvex = arm64_kvex();
    return "";
  }
};
using GssSite = EitherRealm<Arm64Realm>;
#else
using GssSite = EitherRealm<>;
#endif

// gss-server for the realm's service with more options: this machine's, or
// the arm64 one under the emulator.
GssServer server(const std::string &service,
                 const std::vector<std::string> &options = {}) {
#ifdef QRL_E2E_GSS_ARM64
  return GssServer(
      service, options, {},
      {"qemu-aarch64-static", "-L", kArm64Root, arm64_gss_server()});
#else
  return GssServer(service, options);
#endif
}

// The arm64 gss-server has the arm64 module mapped; elsewhere nothing to
// check.
void expect_module_mapped([[maybe_unused]] GssServer &server) {
#ifdef QRL_E2E_GSS_ARM64
  EXPECT_TRUE(maps_arm64_module(server.pid()))
      << "the arm64 gss-server has not mapped the arm64 qrl_pac.so";
#endif
}

// The plug-in set of one test: qrl_pac.so alone, or with SSSD's
// sssd_pac_plugin.so beside it; put back to qrl_pac.so alone afterwards, so
// that the next test starts from the suite's set. Not in the arm64 build,
// whose plug-in tree is the arm64 root's.
class PluginSet {
public:
  explicit PluginSet(bool with_sssd) : with_sssd_(with_sssd) {
    if (!with_sssd_)
      return;
    PluginSetup s;
    s.extra_modules = {sssd_pac_plugin()};
    why_ = enter_plugin_namespace(s);
  }
  ~PluginSet() {
    if (with_sssd_)
      (void)enter_plugin_namespace(PluginSetup{});
  }
  PluginSet(const PluginSet &) = delete;
  PluginSet &operator=(const PluginSet &) = delete;
  // Why the set could not be put in place, or "".
  const std::string &why() const { return why_; }
  // gss-server has SSSD's plug-in mapped exactly when the set holds it.
  void expect_loaded_by(GssServer &server) const {
    bool mapped = false;
    for (const auto &f : mapped_files(server.pid()))
      mapped = mapped || f.ends_with("/authdata/sssd_pac_plugin.so");
    EXPECT_EQ(mapped, with_sssd_) << "sssd_pac_plugin.so mapped by gss-server";
  }

private:
  bool with_sssd_;
  std::string why_;
};

struct GssCase {
  LoginUser user;
  bool export_context;  // gss-server -export: the context exported, imported
  bool sssd_pac_plugin; // SSSD's plug-in beside qrl_pac.so
};

class GssService : public GssSite,
                   public ::testing::WithParamInterface<GssCase> {};

TEST_P(GssService, EachLoginDeliversTheTicketsPacOnce) {
  const GssCase &c = GetParam();
  const PluginSet plugins(c.sssd_pac_plugin);
  ASSERT_EQ(plugins.why(), "");
  kinit(c.user);
  const std::string client = principal_of(c.user);
  std::vector<std::string> options;
  if (c.export_context)
    options = {"-export", "-verbose"};
  GssServer s = server(gss_service(), options);
  // Two connections on one service ticket, each copying the module's state.
  const CommandResult login = gss_login(s, 2);
  ASSERT_TRUE(login.ok()) << login.output;
  const std::string out = s.output();
  EXPECT_EQ(s.accepted(client), 2U) << out;
  if (c.export_context) {
    EXPECT_NE(out.find("Exported context:"), std::string::npos) << out;
    EXPECT_NE(out.find("Importing context:"), std::string::npos) << out;
  }
  expect_module_mapped(s);
  plugins.expect_loaded_by(s);

  const TicketContents t = cached_ticket(ctx(), service_principal());
  EXPECT_EQ(t.client, client);
  ASSERT_EQ(t.pacs.size(), 1U) << "the KDC issued no PAC";
  const auto records = agent().wait_for_records(2);
  ASSERT_EQ(records.size(), 2U) << agent().output() << out;
  for (const AgentRecord &r : records) {
    expect_delivery_of(r, t, t.pacs[0], ctx());
    EXPECT_EQ(agent().received_pac(r.seq), t.pacs[0])
        << "the PAC the agent received differs from the ticket's";
  }
  EXPECT_EQ(agent().records_after().size(), 2U)
      << "copying the state through serialization or exporting the context "
         "must not deliver again";
  expect_pac_of(c.user, t);
  std::printf("%s (%d groups)%s%s: gss-client, 2 logins in %.1f ms, PAC of "
              "%zu bytes delivered for each\n",
              c.user.name, c.user.groups,
              c.export_context ? ", context exported" : "",
              c.sssd_pac_plugin ? ", with sssd_pac_plugin.so" : "",
              login.millis, t.pacs[0].size());
}

std::vector<GssCase> gss_cases() {
  std::vector<GssCase> all;
#ifdef QRL_E2E_GSS_ARM64
  const std::vector<bool> sssd_sets = {false};
#else
  const std::vector<bool> sssd_sets = {false, true};
#endif
  for (const bool sssd : sssd_sets)
    for (const bool export_context : {false, true})
      for (const LoginUser &u : GssSite::users())
        all.push_back({u, export_context, sssd});
  return all;
}

INSTANTIATE_TEST_SUITE_P(
    E2e, GssService, ::testing::ValuesIn(gss_cases()),
    [](const ::testing::TestParamInfo<GssCase> &info) {
      return std::string(info.param.user.name) +
             (info.param.export_context ? "_Exported" : "_Plain") +
             (info.param.sssd_pac_plugin ? "_WithSssdPacPlugin" : "");
    });

// gss-client takes the forged ticket from the ccache (its PAC's server
// checksum made with another key): the login succeeds, nothing is delivered.
class GssForged : public GssSite {};

TEST_F(GssForged, LoginWithForgedTicketInTheCacheDeliversNothing) {
  const LoginUser user = users().front();
  kinit(user);
  GssServer s = server(gss_service());
  ASSERT_TRUE(gss_login(s).ok());
  ASSERT_EQ(agent().wait_for_records(1).size(), 1U) << agent().output();

  const ForgedCacheEntry f = forge_cached_ticket(ctx(), service_principal());
  const CommandResult login = gss_login(s);
  ASSERT_TRUE(login.ok()) << login.output;
  EXPECT_EQ(s.accepted(principal_of(user)), 2U) << s.output();
  expect_module_mapped(s);
  EXPECT_EQ(cached_ticket(ctx(), service_principal()).pacs,
            std::vector<Bytes>{f.forged_pac})
      << "the cached ticket must still be the forged one";
  EXPECT_EQ(agent().records_after().size(), 1U) << agent().output();
}

#if !defined(QRL_E2E_AD) && !defined(QRL_E2E_GSS_ARM64)
// A context exported by a Python acceptor carries qrl_pac's part, and once
// imported elsewhere its initiator name still gives the ticket's PAC
// (urn:mspac:), also with SSSD's plug-in loaded beside it; nothing is
// delivered again.
class GssExportImport : public GssSite,
                        public ::testing::WithParamInterface<bool> {};

TEST_P(GssExportImport, ExportedContextImportsWithThePac) {
  const PluginSet plugins(GetParam());
  ASSERT_EQ(plugins.why(), "");
  kinit(users().front());
  TempDir dir("qrl-export");
  const std::string exported = dir / "context";
  const HostLogin l =
      python_accept(python_initiate(gss_service()), service_keytab(), exported);
  ASSERT_TRUE(l.ok) << l.output;
  ASSERT_EQ(agent().wait_for_records(1).size(), 1U) << agent().output();
  EXPECT_NE(read_file(exported).find("qrl_pac"), std::string::npos)
      << "the exported context does not carry the module's part";

  const TicketContents t = cached_ticket(ctx(), service_principal());
  ASSERT_EQ(t.pacs.size(), 1U);
  const CommandResult imported = python_import(exported, false);
  ASSERT_TRUE(imported.ok()) << imported.output;
  EXPECT_NE(imported.output.find("pac_sha256=" + pac_digest(t.pacs[0])),
            std::string::npos)
      << "the imported context must give the ticket's PAC:\n"
      << imported.output;
  EXPECT_EQ(agent().records_after().size(), 1U);
}

INSTANTIATE_TEST_SUITE_P(E2e, GssExportImport, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return std::string(info.param ? "WithSssdPacPlugin"
                                                         : "QrlPacAlone");
                         });

// --- Logins with the agent unreachable -------------------------------------

enum class AgentState { absent, accepts_never_reads, queue_full };

struct UnreachableCase {
  const char *name;
  AgentState state;
  const char *deadline_ms; // QRL_KVEX_TIMEOUT_MS; null: the default, 250
  double bound_ms;         // generous: a login that waits longer fails
};

class GssAgentUnreachable
    : public GssSite,
      public ::testing::WithParamInterface<UnreachableCase> {};

TEST_P(GssAgentUnreachable, LoginSucceedsWithoutWaitingPastTheDeadline) {
  const UnreachableCase &c = GetParam();
  // For comparison: the same login with the agent up.
  double baseline_ms = 0;
  {
    GssServer s = server(gss_service(), {"-once"});
    const CommandResult login = gss_login(s);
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
  GssServer s = server(gss_service(), {"-once"});
  const CommandResult login = gss_login(s);
  ASSERT_TRUE(login.ok()) << login.output;
  EXPECT_EQ(s.accepted(principal_of(users().front())), 1U) << s.output();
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
#endif

} // namespace
} // namespace qrl_e2e
