// Logins to Debian 12's arm64 gss-server (krb5-gss-samples:arm64), run under
// qemu-aarch64-static with the arm64 root as its prefix, so that the arm64
// libkrb5 loads the arm64 qrl_pac.so from its own plug-in directory and the
// module reaches the stand-in agent through the arm64 stand-in libkvex.so.0.
// The KDC, gss-client and the agent are this machine's. Needs the arm64 build
// (./run test makes it; ./run package --arch arm64 too) and its root:
// without them the tests are skipped and say so.
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "e2e_fixture.h"
#include "forge_cache.h"

namespace qrl_e2e {
namespace {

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

class Arm64GssService : public AgentTestBase {
protected:
  static void SetUpTestSuite() {
    skip_reason() = missing_arm64_parts();
    if (!skip_reason().empty())
      return;
    PluginSetup setup;
    setup.root = kArm64Root;
    setup.plugin_dir = kArm64PluginDir;
    setup.module = arm64_module();
    setup.kvex = arm64_kvex();
    setup.private_network = true;
    skip_reason() = enter_plugin_namespace(setup);
    if (skip_reason().empty())
      realm_holder() = std::make_unique<Realm>();
  }
  static void TearDownTestSuite() { realm_holder().reset(); }
  void SetUp() override {
    if (!skip_reason().empty())
      GTEST_SKIP() << skip_reason();
    if (!realm_holder())
      GTEST_SKIP() << "the realm could not be set up (see above)";
    start_agent();
  }
  static Realm &realm() { return *realm_holder(); }

  // The arm64 gss-server, under the emulator.
  static GssServer arm64_server() {
    return GssServer(
        realm().gss_service_name(), {}, {},
        {"qemu-aarch64-static", "-L", kArm64Root, arm64_gss_server()});
  }

private:
  static std::string &skip_reason() {
    static std::string reason;
    return reason;
  }
  static std::unique_ptr<Realm> &realm_holder() {
    static std::unique_ptr<Realm> r;
    return r;
  }
};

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

TEST_F(Arm64GssService, EachLoginDeliversTheTicketsPacOnce) {
  GssServer server = arm64_server();
  const CommandResult login = gss_login(realm(), server, 2);
  ASSERT_TRUE(login.ok()) << login.output;
  EXPECT_EQ(server.accepted(realm().user_principal()), 2U) << server.output();
  EXPECT_TRUE(maps_arm64_module(server.pid()))
      << "the arm64 gss-server has not mapped the arm64 qrl_pac.so";

  const TicketContents t = cached_ticket(ctx(), realm().service_principal());
  ASSERT_EQ(t.pacs.size(), 1U) << "the KDC issued no PAC";
  const auto records = agent().wait_for_records(2);
  ASSERT_EQ(records.size(), 2U) << agent().output() << server.output();
  for (const AgentRecord &r : records)
    expect_delivery_of(r, t, t.pacs[0], ctx());
  EXPECT_EQ(agent().records_after().size(), 2U)
      << "copying the state through serialization must not deliver again";
}

// The forged ticket (its PAC's server checksum made with another key) logs
// in, and the arm64 module delivers nothing for it.
TEST_F(Arm64GssService, LoginWithForgedTicketInTheCacheDeliversNothing) {
  GssServer server = arm64_server();
  ASSERT_TRUE(gss_login(realm(), server).ok());
  ASSERT_EQ(agent().wait_for_records(1).size(), 1U) << agent().output();

  const ForgedCacheEntry f =
      forge_cached_ticket(ctx(), realm().service_principal());
  const CommandResult login = gss_login(realm(), server);
  ASSERT_TRUE(login.ok()) << login.output;
  EXPECT_EQ(server.accepted(realm().user_principal()), 2U) << server.output();
  EXPECT_EQ(cached_ticket(ctx(), realm().service_principal()).pacs,
            std::vector<Bytes>{f.forged_pac})
      << "the cached ticket must still be the forged one";
  EXPECT_EQ(agent().records_after().size(), 1U) << agent().output();
}

} // namespace
} // namespace qrl_e2e
