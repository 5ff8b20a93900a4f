// Running qrl-pac-check (QRL_CHECK_TOOL) as a child for the check's tests,
// with a /etc of the test's making, and its output by check name. Every run
// also writes its JSON document (--json=FILE), which is parsed and compared
// with the text, finding by finding: the two renderings of one list.
#ifndef QRL_E2E_CHECK_RUN_H
#define QRL_E2E_CHECK_RUN_H

#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_support.h"

namespace qrl_e2e {

inline bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// One line of the check's output: its status word and what follows the
// check's name.
struct CheckLine {
  std::string status; // ok, FAIL, warn or skip; empty when it is missing
  std::string text;
};

struct CheckRun {
  CommandResult run;
  std::map<std::string, CheckLine> lines; // by check name
  // The run's JSON document (--json=FILE); null when the run wrote none
  // (a usage error, --help, or a run given --json or --nagios itself).
  nlohmann::json json;

  int exit_code() const {
    return run.status >= 0 && WIFEXITED(run.status) ? WEXITSTATUS(run.status)
                                                    : -1;
  }
  CheckLine line(const std::string &check) const {
    const auto it = lines.find(check);
    return it == lines.end() ? CheckLine{} : it->second;
  }
};

// The check's output by check name: the findings "STATUS CHECK: TEXT" whose
// status is one of ok, FAIL, warn and skip, each with the indented lines
// beneath it (the rest of its text, wrapped, and what to do) joined to its
// text by single spaces; other lines are passed over.
inline std::map<std::string, CheckLine>
parse_check_output(const std::string &output) {
  std::map<std::string, CheckLine> lines;
  std::istringstream in(output);
  CheckLine *last = nullptr;
  for (std::string text; std::getline(in, text);) {
    if (!text.empty() && text[0] == ' ') {
      const size_t start = text.find_first_not_of(' ');
      if (last != nullptr && start != std::string::npos)
        last->text += " " + text.substr(start);
      continue;
    }
    last = nullptr;
    const size_t space = text.find(' ');
    const std::string status = text.substr(0, space);
    if (space == std::string::npos || (status != "ok" && status != "FAIL" &&
                                       status != "warn" && status != "skip"))
      continue;
    const size_t start = text.find_first_not_of(' ', space);
    const size_t colon = text.find(": ", start);
    if (colon == std::string::npos)
      continue;
    last = &lines[text.substr(start, colon - start)];
    *last = {status, text.substr(colon + 2)};
  }
  return lines;
}

// Every finding of the output, in order: status, check, and the text after
// the check's name with "what to do: ..." joined to it by a space.
struct TextFinding {
  std::string status;
  std::string check;
  std::string text;
  bool operator==(const TextFinding &) const = default;
};
inline std::vector<TextFinding> text_findings(const std::string &output) {
  std::vector<TextFinding> all;
  std::istringstream in(output);
  for (std::string text; std::getline(in, text);) {
    const size_t start = text.find_first_not_of(' ');
    if (!text.empty() && text[0] == ' ') {
      if (!all.empty() && start != std::string::npos)
        all.back().text += " " + text.substr(start);
      continue;
    }
    const size_t space = text.find(' ');
    const std::string status = text.substr(0, space);
    const size_t name = text.find_first_not_of(' ', space);
    const size_t colon =
        name == std::string::npos ? name : text.find(": ", name);
    if (colon == std::string::npos || (status != "ok" && status != "FAIL" &&
                                       status != "warn" && status != "skip"))
      continue;
    all.push_back(
        {status, text.substr(name, colon - name), text.substr(colon + 2)});
  }
  return all;
}

// text with each run of white space one space, as the text rendering
// breaks and joins words.
inline std::string single_spaced(const std::string &text) {
  std::istringstream words(text);
  std::string out;
  for (std::string w; words >> w;)
    out += (out.empty() ? "" : " ") + w;
  return out;
}

// The JSON document against the text of the same run: the same findings in
// the same order, every field of the schema there with its type, and the
// same result.
inline void expect_json_matches_text(const nlohmann::json &doc,
                                     const std::string &output, int exit_code) {
  ASSERT_TRUE(doc.is_object()) << doc;
  EXPECT_EQ(doc.value("schema_version", 0), 1);
  EXPECT_TRUE(doc["host"].is_string() &&
              !doc["host"].get<std::string>().empty())
      << doc["host"];
  EXPECT_TRUE(doc["version"].is_string());
  EXPECT_TRUE(doc["time"].is_string());
  ASSERT_TRUE(doc["findings"].is_array());
  std::vector<TextFinding> from_json;
  std::map<std::string, int> counts;
  for (const auto &f : doc["findings"]) {
    ASSERT_TRUE(f["check"].is_string() && f["status"].is_string() &&
                f["message"].is_string() && f["advice"].is_string())
        << f;
    for (const char *field : {"paths", "users", "pids", "units"})
      EXPECT_TRUE(f["subjects"][field].is_array()) << field << " in " << f;
    for (const auto &pid : f["subjects"]["pids"])
      EXPECT_TRUE(pid.is_number_integer()) << f;
    const std::string advice = f["advice"];
    from_json.push_back(
        {f["status"], f["check"],
         single_spaced(f["message"].get<std::string>() +
                       (advice.empty() ? "" : " what to do: " + advice))});
    ++counts[f["status"].get<std::string>()];
  }
  std::vector<TextFinding> from_text = text_findings(output);
  for (auto &t : from_text)
    t.text = single_spaced(t.text);
  EXPECT_EQ(from_json, from_text) << output;
  const auto &result = doc["result"];
  ASSERT_TRUE(result.is_object()) << doc;
  EXPECT_EQ(result.value("exit_status", -1), exit_code);
  EXPECT_EQ(result.value("status", ""), counts["FAIL"] > 0   ? "FAIL"
                                        : counts["warn"] > 0 ? "warn"
                                                             : "ok");
  for (const char *status : {"ok", "warn", "FAIL", "skip"})
    EXPECT_EQ(result["counts"].value(status, -1), counts[status]) << status;
  EXPECT_TRUE(
      contains(output, "\nresult: " + result.value("message", "") + "\n") ||
      output.rfind("result: " + result.value("message", "") + "\n", 0) == 0)
      << output;
}

// The output with every indented line joined to the line above it by a
// single space: each finding (and each "wait" line) on one line.
inline std::string unwrapped(const std::string &output) {
  std::string joined;
  std::istringstream in(output);
  for (std::string text; std::getline(in, text);) {
    const size_t start = text.find_first_not_of(' ');
    if (!text.empty() && text[0] == ' ' && start != std::string::npos &&
        !joined.empty()) {
      joined.back() = ' ';
      joined += text.substr(start) + "\n";
    } else {
      joined += text + "\n";
    }
  }
  return joined;
}

// The configuration directories under /etc of the programs that the
// acceptors check looks for.
inline const std::vector<std::string> &acceptor_config_dirs() {
  static const std::vector<std::string> dirs = {
      "ssh",      "apache2", "postgresql", "dovecot", "squid",
      "lighttpd", "ldap",    "sssd",       "pam.d",   "systemd"};
  return dirs;
}

// Files under /etc (path relative to /etc, text) as a check run sees them.
using EtcFiles = std::map<std::string, std::string>;

// For one run of the check, in this process's mount namespace (which the
// child copies when it starts): /etc as the host has it but without the
// acceptor_config_dirs(), so that the check finds only the programs a test
// configures, plus files. An overlay on /etc whose upper lower layer holds
// a whiteout for each such directory and the files; gone on destruction.
class CheckEtc {
public:
  explicit CheckEtc(const EtcFiles &files) {
    namespace fs = std::filesystem;
    // On a tmpfs of its own, which takes the whiteouts and the opaque
    // mark whatever file system the temp dir is on.
    if (mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
              "mode=0755") != 0)
      throw std::runtime_error("cannot mount a tmpfs for the check's /etc");
    tmpfs_ = true;
    const fs::path layer = dir_ / "etc";
    fs::create_directories(layer);
    for (const auto &d : acceptor_config_dirs()) {
      if (!fs::exists("/etc/" + d))
        continue;
      const bool written =
          std::any_of(files.begin(), files.end(), [&d](const auto &f) {
            return f.first.rfind(d + "/", 0) == 0;
          });
      const std::string path = layer / d;
      // A directory a test writes to hides the host's whole (opaque);
      // any other is removed (a whiteout).
      if (written ? mkdir(path.c_str(), 0755) != 0 ||
                        setxattr(path.c_str(), "trusted.overlay.opaque", "y", 1,
                                 0) != 0
                  : mknod(path.c_str(), S_IFCHR, makedev(0, 0)) != 0)
        fail("cannot hide /etc/" + d + " for the check");
    }
    for (const auto &[path, text] : files) {
      fs::create_directories((layer / path).parent_path());
      write_file(layer / path, text);
    }
    const std::string why = mount_overlay_keeping_mounts(
        "/etc", "lowerdir=" + layer.string() + ":/etc", &mounts_);
    if (!why.empty())
      fail(why);
  }
  ~CheckEtc() { unmount(); }
  CheckEtc(const CheckEtc &) = delete;
  CheckEtc &operator=(const CheckEtc &) = delete;

private:
  [[noreturn]] void fail(const std::string &why) {
    unmount();
    throw std::runtime_error(why);
  }
  void unmount() {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it)
      umount2(it->c_str(), MNT_DETACH);
    mounts_.clear();
    if (tmpfs_)
      umount2(dir_.path().c_str(), MNT_DETACH);
    tmpfs_ = false;
  }
  TempDir dir_{"qrl-check-etc"};
  bool tmpfs_ = false;
  std::vector<std::string> mounts_;
};

// Runs the check (QRL_CHECK_TOOL) with args, after prefix (e.g. a command
// that changes the user), with more environment env, and with the /etc of
// CheckEtc(etc).
inline CheckRun run_check_tool(const std::vector<std::string> &args,
                               const std::vector<std::string> &prefix = {},
                               const std::vector<std::string> &env = {},
                               int timeout_ms = 120000,
                               const EtcFiles &etc = {}) {
  std::vector<std::string> argv = prefix;
  argv.emplace_back(QRL_CHECK_TOOL);
  const bool renders_itself =
      std::any_of(args.begin(), args.end(), [](const std::string &a) {
        return a.rfind("--json", 0) == 0 || a == "--nagios";
      });
  // Writable by whichever user the prefix makes the check run as.
  TempDir json_dir("qrl-check-json");
  std::filesystem::permissions(json_dir.path(),
                               std::filesystem::perms::all |
                                   std::filesystem::perms::sticky_bit);
  const std::string json_file = json_dir / "check.json";
  // First, so that a test's last option still misses its value.
  if (!renders_itself)
    argv.push_back("--json=" + json_file);
  argv.insert(argv.end(), args.begin(), args.end());
  const CheckEtc private_etc(etc);
  CheckRun r;
  r.run = run_command(argv, "", timeout_ms, env);
  r.lines = parse_check_output(r.run.output);
  if (!renders_itself && std::filesystem::exists(json_file)) {
    r.json = nlohmann::json::parse(read_file(json_file), nullptr, false);
    EXPECT_FALSE(r.json.is_discarded()) << read_file(json_file);
    expect_json_matches_text(r.json, r.run.output, r.exit_code());
  } else if (!renders_itself) {
    // Only a run that stops at its command line writes none.
    EXPECT_THAT(r.exit_code(), ::testing::AnyOf(0, 2)) << r.run.output;
    EXPECT_FALSE(contains(r.run.output, "\nresult: ")) << r.run.output;
  }
  return r;
}

// The fixture of a test that runs the check: the client library's settings
// from this process's environment cleared, and a PID namespace of its own,
// so that the check's look at the running processes sees only this test's
// (and a network namespace with only loopback when a test sets
// private_network_ in its constructor, for servers it starts).
class CheckTest : public ::testing::Test {
protected:
  bool private_network_ = false;

  void SetUp() override {
    unsetenv("QRL_KVEX_SOCKET");
    unsetenv("QRL_KVEX_TIMEOUT_MS");
    unsetenv("QRL_KVEX_AGENT_USER");
    PluginSetup setup;
    setup.private_pids = true;
    setup.private_network = private_network_;
    const std::string why = enter_plugin_namespace(setup);
    if (!why.empty())
      GTEST_SKIP() << why;
  }
};

// The short names the check's tests use.
using Line = CheckLine;
using Report = CheckRun;
using Check = CheckTest;

// Runs the check (after prefix, e.g. a command that changes the user) with
// more environment.
inline CheckRun run_check(const std::vector<std::string> &args = {},
                          const std::vector<std::string> &env = {},
                          const std::vector<std::string> &prefix = {}) {
  CheckRun r = run_check_tool(args, prefix, env, 60000);
  // QRL_CHECK_TEST_SHOW=1 prints every run's output (for the README's
  // examples).
  if (std::getenv("QRL_CHECK_TEST_SHOW") != nullptr)
    std::printf("--- %s\n%s",
                ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                r.run.output.c_str());
  return r;
}

// The authorization-data plug-in directory of the plug-in namespace.
inline std::string plugin_dir() { return host_plugin_dir() + "/authdata"; }
inline std::string installed_module() {
  return host_plugin_dir() + "/authdata/qrl_pac.so";
}
inline std::string installed_kvex() {
  return kvex_runpath_dir() + "/libkvex.so.0";
}

// The agent's own directory is private (0700); service users need to reach
// the socket in it.
inline void open_socket_dir(const std::string &socket_path) {
  std::filesystem::permissions(std::filesystem::path(socket_path).parent_path(),
                               std::filesystem::perms::owner_all |
                                   std::filesystem::perms::group_read |
                                   std::filesystem::perms::group_exec |
                                   std::filesystem::perms::others_read |
                                   std::filesystem::perms::others_exec);
}

inline uid_t uid_of(const char *user) {
  const passwd *pw = getpwnam(user);
  if (pw == nullptr)
    throw std::runtime_error(std::string("no user ") + user + " on this host");
  return pw->pw_uid;
}

inline uid_t nobody() { return uid_of("nobody"); }

} // namespace qrl_e2e

#endif
