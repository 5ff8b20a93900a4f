// GoogleTest fixture for the end-to-end tests: a plug-in namespace with a
// private loopback network and one realm per test suite, a fresh stand-in
// agent for every test, and a Kerberos context made after the realm.
#ifndef QRL_E2E_FIXTURE_H
#define QRL_E2E_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "e2e_support.h"
#include "pac_builder.h"

namespace qrl_e2e {

// Options for the realm of a fixture; each suite picks its own.
template <bool DisablePac> struct RealmKind {
  static RealmOptions options() {
    RealmOptions o;
    o.disable_pac = DisablePac;
    return o;
  }
};

// The per-test part of every end-to-end fixture: a fresh stand-in agent that
// this process's clients are pointed at, and a Kerberos context made after
// the realm or DC. A fixture's SetUp calls start_agent once its realm is up.
class AgentTestBase : public ::testing::Test {
protected:
  void start_agent() {
    unsetenv("QRL_KVEX_TIMEOUT_MS");
    agent_ = std::make_unique<Agent>();
    agent_->start();
    agent_->point_clients_here();
    krb5_ = std::make_unique<qrl_test::Krb5>();
  }

  void TearDown() override {
    krb5_.reset();
    if (agent_) {
      const int status = agent_->stop();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << "the stand-in agent did not exit cleanly on SIGTERM; output:\n"
          << agent_->output();
    }
    agent_.reset();
  }

  Agent &agent() { return *agent_; }
  const Agent &agent() const { return *agent_; }
  krb5_context ctx() { return krb5_->ctx; }

private:
  std::unique_ptr<Agent> agent_;
  std::unique_ptr<qrl_test::Krb5> krb5_;
};

template <typename Kind> class E2eTestBase : public AgentTestBase {
protected:
  static void SetUpTestSuite() {
    PluginSetup setup;
    setup.private_network = true;
    // A Kind may ask for a PID namespace of its own too, e.g. for tests
    // whose programs look at every running process.
    if constexpr (requires { Kind::private_pids; })
      setup.private_pids = Kind::private_pids;
    // ... or other authorization-data modules beside qrl_pac.so (a throw,
    // when one is missing, fails the suite).
    if constexpr (requires { Kind::extra_modules(); })
      setup.extra_modules = Kind::extra_modules();
    // A Kind may change the rest of the set-up (another architecture's root
    // and module), or say why it cannot be made here.
    if constexpr (requires(PluginSetup & s) { Kind::adjust(s); }) {
      skip_reason() = Kind::adjust(setup);
      if (!skip_reason().empty())
        return;
    }
    skip_reason() = enter_plugin_namespace(setup);
    if (skip_reason().empty())
      realm_holder() = std::make_unique<Realm>(Kind::options());
  }
  static void TearDownTestSuite() { realm_holder().reset(); }

  void SetUp() override {
    if (!skip_reason().empty())
      GTEST_SKIP() << skip_reason();
    // A throw from the suite's set-up is reported there; go no further.
    if (!realm_holder())
      GTEST_SKIP() << "the realm could not be set up (see above)";
    start_agent();
  }

  static Realm &realm() { return *realm_holder(); }
  // Why the suite's set-up did not make the realm, or "".
  static std::string &skip_reason() {
    static std::string reason;
    return reason;
  }

private:
  static std::unique_ptr<Realm> &realm_holder() {
    static std::unique_ptr<Realm> r;
    return r;
  }
};

// What a delivery must say about a ticket: the client's name, its times and
// the PAC bytes, whole.
inline void expect_delivery_of(const AgentRecord &r, const TicketContents &t,
                               const Bytes &pac, krb5_context ctx) {
  EXPECT_EQ(r.client, t.client);
  EXPECT_EQ(r.authtime, t.authtime);
  EXPECT_EQ(r.endtime, t.endtime);
  EXPECT_EQ(r.pac_size, pac.size());
  EXPECT_EQ(r.sha256, pac_digest(pac));
  EXPECT_EQ(r.buffer_types, qrl_test::pac_types(ctx, pac));
}

} // namespace qrl_e2e

#endif
