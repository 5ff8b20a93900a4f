// The check "module where libkrb5 is private".
#include <dlfcn.h>
#include <elf.h>
#include <grp.h>
#include <link.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "check_run.h"
#include "e2e_support.h"

namespace qrl_e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// --- Loading where libkrb5 is private
// -------------------------------------------------

// A module that does not name libkrb5.so.3 loads in a process that links
// libkrb5 and not where libkrb5 was opened RTLD_LOCAL (PAM, SASL, Python).
TEST_F(Check, ModuleWithoutLibkrb5InItsNeededLibrariesFailsWherePamLoadsIt) {
  fs::copy_file(QRL_FIXTURE_NO_KRB5, installed_module(),
                fs::copy_options::overwrite_existing);
  Agent agent;
  agent.start();
  agent.point_clients_here();
  const Report r = run_check();
  EXPECT_EQ(r.exit_code(), 1) << r.run.output;
  EXPECT_EQ(r.line("module").status, "ok") << r.run.output;
  const Line private_load = r.line("module where libkrb5 is private");
  EXPECT_EQ(private_load.status, "FAIL") << r.run.output;
  for (const char *fact : {"undefined symbol: krb5_", "PAM", "SASL",
                           "deliver nothing", "install the current module"})
    EXPECT_THAT(private_load.text, HasSubstr(fact)) << fact << "\n"
                                                    << r.run.output;
  // Where libkrb5 is linked the module still works: the session passes.
  EXPECT_EQ(r.line("agent session as root").status, "ok") << r.run.output;
}

} // namespace
} // namespace qrl_e2e
