// The check "running processes": processes that still map an older module.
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

// --- Processes that still map an older module
// ----------------------------------------

// A process that still maps the module it loaded before an upgrade keeps
// delivering with it until it restarts: a warning that says so, not a
// failure.
TEST_F(Check, ProcessStillMappingAReplacedModuleIsAWarning) {
  Agent agent;
  agent.start();
  agent.point_clients_here();
  // A process that maps the installed module (preloaded: the module has no
  // constructor), then an upgrade that puts a new file in its place.
  TempDir out("qrl-check-proc");
  Process service({"sleep", "60"}, out / "sleep.log",
                  {"LD_PRELOAD=" + installed_module()});
  const Report before = run_check();
  EXPECT_EQ(before.line("running processes").status, "ok") << before.run.output;
  EXPECT_THAT(before.line("running processes").text,
              HasSubstr("1 process maps the current one"))
      << before.run.output;

  const std::string fresh = installed_module() + ".dpkg-new";
  fs::copy_file(module_path(), fresh);
  fs::rename(fresh, installed_module());
  const Report after = run_check();
  EXPECT_EQ(after.exit_code(), 0) << after.run.output;
  const Line processes = after.line("running processes");
  EXPECT_EQ(processes.status, "warn") << after.run.output;
  EXPECT_THAT(processes.text,
              HasSubstr("(sleep) maps " + installed_module() + " (deleted)"))
      << after.run.output;
  EXPECT_THAT(processes.text,
              HasSubstr("still delivers with that old module until it is "
                        "restarted"))
      << after.run.output;
  EXPECT_THAT(processes.text, HasSubstr("restart each")) << after.run.output;
  EXPECT_EQ(after.line("agent session as root").status, "ok")
      << after.run.output;
  EXPECT_THAT(after.run.output, HasSubstr("result: logins accepted here reach "
                                          "the agent"))
      << after.run.output;
  service.stop(SIGKILL);
}

} // namespace
} // namespace qrl_e2e
