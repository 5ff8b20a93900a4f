// A service that accepts a ticket, forks, and accepts another ticket in the
// parent and in the child, as a forking daemon does: krb5_rd_req with the
// Kerberos library loading qrl_pac.so from its plug-in directory (in a
// private mount namespace) and KDC tickets with real PACs. Every accept
// delivers exactly once, from the process that accepted (the agent records
// the sender's pid), and neither process's deliveries show up for the other.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>

#include "e2e_fixture.h"

namespace {

using Forking = qrl_e2e::E2eTestBase<qrl_e2e::RealmKind<false>>;

// Accepts a fresh AP-REQ for the service; the exit code for a child.
int accept_one(krb5_context ctx, const std::string &service) {
  const qrl_e2e::Accepted a =
      qrl_e2e::accept_ap_req(ctx, qrl_e2e::kdc_ap_req(ctx, service));
  if (a.code != 0) {
    (void)std::fprintf(stderr, "pid %d: krb5_rd_req failed: %s\n",
                       static_cast<int>(getpid()), a.error.c_str());
    return 1;
  }
  return 0;
}

TEST_F(Forking, ParentAndChildEachDeliverOnce) {
  const std::string service = realm().service_principal();
  ASSERT_EQ(accept_one(ctx(), service), 0);
  ASSERT_EQ(agent().wait_for_records(1).size(), 1U) << agent().output();

  (void)std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0) << "fork failed";
  if (child == 0) {
    // The child carries on with the parent's library context, as a
    // forked connection handler does; no test framework here.
    _exit(accept_one(ctx(), service));
  }
  const int parent_result = accept_one(ctx(), service);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(parent_result, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the child's accept failed (see its message above)";

  const auto records = agent().wait_for_records(3);
  EXPECT_EQ(agent().records_after(200).size(), 3U) << agent().output();
  std::map<int64_t, int> per_pid;
  for (const auto &r : records) {
    per_pid[r.peer_pid] += 1;
    EXPECT_EQ(r.client, realm().user_principal());
    EXPECT_GT(r.pac_size, 0U);
  }
  const std::map<int64_t, int> want = {{getpid(), 2}, {child, 1}};
  EXPECT_EQ(per_pid, want) << agent().output();
}

} // namespace
