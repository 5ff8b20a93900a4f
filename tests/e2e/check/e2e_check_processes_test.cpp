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
#include <chrono>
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
  // For a program: the process and the old file as fields (its pid as the
  // check's PID namespace numbers it).
  const auto found = std::find_if(
      after.json["findings"].begin(), after.json["findings"].end(),
      [](const auto &f) { return f["check"] == "running processes"; });
  ASSERT_NE(found, after.json["findings"].end()) << after.json;
  EXPECT_EQ((*found)["subjects"]["pids"].size(), 1U) << *found;
  EXPECT_EQ((*found)["subjects"]["paths"],
            nlohmann::json::array({installed_module()}))
      << *found;
  EXPECT_EQ(after.line("agent session as root").status, "ok")
      << after.run.output;
  EXPECT_THAT(after.run.output, HasSubstr("result: logins accepted here reach "
                                          "the agent"))
      << after.run.output;
  service.stop(SIGKILL);
}

// A user's processes running qrl_check_fixture_maps as nobody: COPIES
// processes named comm, each mapping file COUNT times. Stopped (the copies
// with it) when it goes.
class UserMaps {
public:
  UserMaps(const std::string &file, int count, int copies,
           const std::string &comm)
      : process_({"setpriv", "--reuid=nobody", "--regid=nogroup",
                  "--clear-groups", QRL_FIXTURE_MAPS, file,
                  std::to_string(count), std::to_string(copies), comm},
                 out_ / "maps.log") {
    for (int i = 0;
         i < 600 && process_.output().find("ready") == std::string::npos; ++i) {
      if (!process_.running())
        throw std::runtime_error("the maps fixture ended: " +
                                 process_.output());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (process_.output().find("ready") == std::string::npos)
      throw std::runtime_error("the maps fixture is not ready after 30 s");
  }
  ~UserMaps() { process_.stop(SIGKILL); }
  UserMaps(const UserMaps &) = delete;
  UserMaps &operator=(const UserMaps &) = delete;

private:
  TempDir out_{"qrl-check-maps"};
  Process process_;
};

// A directory tree others can read, for a user's process to map from.
void open_to_all(const fs::path &top, const fs::path &below) {
  for (fs::path p = below; p != top.parent_path(); p = p.parent_path())
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read |
                           fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
}

// A user maps a copy of qrl_pac.so from a directory whose name clears the
// screen and forges the verdict, named (comm) to hide what follows, and
// deletes it: the warn names both, escaped, and nothing the terminal acts on
// reaches the output.
TEST_F(Check, MappedPathAndNameWithEscapeSequencesArePrintedEscaped) {
  Agent agent;
  agent.start();
  agent.point_clients_here();
  TempDir tmp("qrl-check-esc");
  const fs::path dir =
      tmp /
      "x\x1b[H\x1b[J\nresult: logins accepted here reach the agent\x1b[8m";
  fs::create_directory(dir);
  fs::copy_file(installed_module(), dir / "qrl_pac.so");
  open_to_all(tmp.path(), dir);
  fs::permissions(dir / "qrl_pac.so", fs::perms::owner_read |
                                          fs::perms::group_read |
                                          fs::perms::others_read);
  const UserMaps user(dir / "qrl_pac.so", 1, 1, "\x1b[8m\x1b[H");
  fs::remove(dir / "qrl_pac.so");
  const Report r = run_check();
  const std::string &out = r.run.output;
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  // One result line, the last: the forged one is not at a line's start.
  std::istringstream lines(out);
  std::vector<std::string> results;
  for (std::string l; std::getline(lines, l);)
    if (l.rfind("result: ", 0) == 0)
      results.push_back(l);
  EXPECT_EQ(results.size(), 1U) << out;
  EXPECT_EQ(out.rfind("\nresult: "), out.rfind('\n', out.size() - 2)) << out;
  const Line processes = r.line("running processes");
  EXPECT_EQ(processes.status, "warn") << out;
  EXPECT_THAT(processes.text, HasSubstr("(\\x1b[8m\\x1b[H) maps ")) << out;
  EXPECT_THAT(processes.text, HasSubstr("/x\\x1b[H\\x1b[J\\\\012result: "
                                        "logins accepted here reach the "
                                        "agent\\x1b[8m/qrl_pac.so (deleted)"))
      << out;
}

// 16 processes with 65,000 mappings each of a file named qrl_pac.so on a
// 3.8 KB path (250 MB of maps each): each is read only up to the bound,
// the check ends, and a warn names what it did not read. The time the
// check took is printed (a figure, not a limit of this test).
TEST_F(Check, ManyLongMappingsAreReadWithinTheBound) {
  Agent agent;
  agent.start();
  agent.point_clients_here();
  TempDir tmp("qrl-check-maps");
  fs::path dir = tmp.path();
  while (dir.string().size() < 3800)
    dir /= std::string(200, 'm');
  fs::create_directories(dir);
  fs::copy_file(installed_module(), dir / "qrl_pac.so");
  open_to_all(tmp.path(), dir);
  fs::permissions(dir / "qrl_pac.so", fs::perms::owner_read |
                                          fs::perms::group_read |
                                          fs::perms::others_read);
  const double start = now_ms();
  const UserMaps user(dir / "qrl_pac.so", 65000, 16, "qrl-maps");
  std::printf("16 processes with 65000 mappings each made in %.0f ms\n",
              now_ms() - start);
  const Report r = run_check();
  std::printf("the check ran %.0f ms\n", r.run.millis);
  EXPECT_EQ(r.exit_code(), 0) << r.run.output;
  const Line processes = r.line("running processes");
  EXPECT_EQ(processes.status, "warn") << r.run.output;
  EXPECT_THAT(processes.text, HasSubstr("whether they map an older copy of "
                                        "qrl_pac.so is not known"))
      << r.run.output;
  size_t named = 0;
  for (size_t at = processes.text.find("(qrl-maps)"); at != std::string::npos;
       at = processes.text.find("(qrl-maps)", at + 1))
    ++named;
  EXPECT_EQ(named, 16U) << r.run.output;
}

} // namespace
} // namespace qrl_e2e
