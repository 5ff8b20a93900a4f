// qrl-pac-check's reading of a module file's package note (tools/check_elf),
// the wrapping of its findings (tools/check_report) and their renderings for
// programs and monitoring (tools/check_render*): the fields it prints, lines
// a sysadmin reads that still say everything, and documents a parser takes
// whatever bytes the host gave.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "check_elf.h"
#include "check_render.h"
#include "check_report.h"
#include "qrl_posix.h"

namespace {

using ::testing::Each;
using ::testing::Le;
using ::testing::SizeIs;

struct NoteCase {
  const char *name;
  const char *json;
  const char *key;
  const char *value;
};

class PackageNote : public ::testing::TestWithParam<NoteCase> {};

TEST_P(PackageNote, FieldIsThePlainStringOrNothing) {
  const NoteCase &c = GetParam();
  EXPECT_EQ(qrl_check::package_note_field(c.json, c.key), c.value) << c.json;
}

INSTANTIATE_TEST_SUITE_P(
    Notes, PackageNote,
    ::testing::Values(
        NoteCase{
            "AsTheBuildWritesIt",
            R"({"type":"deb","name":"qrl-pac","version":"0.1","architecture":"amd64"})",
            "version", "0.1"},
        NoteCase{"Spaced", R"( { "name" : "qrl-pac" } )", "name", "qrl-pac"},
        // An escape is read as JSON reads it.
        NoteCase{"Escaped", R"({"name":"qrl\u002dpac"})", "name", "qrl-pac"},
        // A key that only appears inside a value is not a key.
        NoteCase{"KeyInsideAValue", R"({"note":"\"version\":\"9\""})",
                 "version", ""},
        NoteCase{"NotAString", R"({"version":1})", "version", ""},
        NoteCase{"NotAnObject", R"(["version","0.1"])", "version", ""},
        NoteCase{"Truncated", R"({"version":"0.)", "version", ""},
        NoteCase{"Empty", "", "version", ""},
        // It is printed: a value with control characters is not given.
        NoteCase{"ControlCharacter", R"({"version":"0.1\n"})", "version", ""}),
    [](const auto &info) { return std::string(info.param.name); });

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> all;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    all.push_back(l);
  return all;
}

TEST(Wrap, BreaksAtSpacesWithinTheWidthAndLosesNoWord) {
  const std::string text =
      "the library loads every file there at each accept, so any local user "
      "can add one and run code as root in every service that accepts "
      "tickets";
  const std::string wrapped = qrl_check::wrap(text, 40, "     ", 5);
  const std::vector<std::string> all = lines(wrapped);
  ASSERT_GT(all.size(), 1U) << wrapped;
  EXPECT_THAT(all[0], SizeIs(Le(35U))) << wrapped; // after 5 columns
  for (size_t i = 1; i < all.size(); ++i) {
    EXPECT_EQ(all[i].rfind("     ", 0), 0U) << wrapped;
    EXPECT_THAT(all[i], SizeIs(Le(40U))) << wrapped;
  }
  // Joined again by single spaces, it is the text.
  std::string joined = all[0];
  for (size_t i = 1; i < all.size(); ++i)
    joined += " " + all[i].substr(5);
  EXPECT_EQ(joined, text);
}

TEST(Wrap, KeepsAWordLongerThanTheWidthWhole) {
  const std::string path =
      "/usr/lib/x86_64-linux-gnu/krb5/plugins/authdata/qrl_pac.so";
  const std::vector<std::string> all =
      lines(qrl_check::wrap("remove " + path + " now", 20, "  "));
  EXPECT_EQ(all, (std::vector<std::string>{"remove", "  " + path, "  now"}));
}

// Every byte from the host is printed as escaped() shows it: nothing a
// terminal acts on gets through, and what it shows is unambiguous.
struct EscapeCase {
  const char *name;
  std::string raw;
  std::string shown;
};

class Escaped : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(Escaped, LeavesNothingATerminalActsOn) {
  const EscapeCase &c = GetParam();
  const std::string shown = qrl_check::escaped(c.raw);
  EXPECT_EQ(shown, c.shown);
  for (const char ch : shown) {
    const auto b = static_cast<unsigned char>(ch);
    EXPECT_TRUE(b >= 0x20 && b != 0x7F) << shown;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, Escaped,
    ::testing::Values(
        EscapeCase{"PlainPath", "/usr/lib/krb5/qrl_pac.so",
                   "/usr/lib/krb5/qrl_pac.so"},
        EscapeCase{"Utf8Kept", "/srv/\u00e9t\u00e9/\U0001F600",
                   "/srv/\u00e9t\u00e9/\U0001F600"},
        // Clear the screen, a forged verdict, then hide what follows.
        EscapeCase{"EscapeSequences", "\x1b[H\x1b[Jresult: ok\n\x1b[8m",
                   "\\x1b[H\\x1b[Jresult: ok\\n\\x1b[8m"},
        EscapeCase{"OtherControls", std::string("a\tb\rc\0d\x7f", 8),
                   "a\\tb\\rc\\x00d\\x7f"},
        // A backslash is doubled: a name holding the text "\x1b" is not
        // shown as one holding the byte.
        EscapeCase{"Backslash", "DOM\\x1b", "DOM\\\\x1b"},
        // C1 controls (U+009B is CSI by itself) and text reordering.
        EscapeCase{"C1AndBidi", "a\u009b2Jb\u202ec\u2066",
                   "a\\u{009B}2Jb\\u{202E}c\\u{2066}"},
        // Not UTF-8: stray continuation, cut short, overlong, surrogate,
        // beyond U+10FFFF.
        EscapeCase{
            "InvalidUtf8", "\x80|\xc3|\xc0\xaf|\xed\xa0\x80|\xf4\x90\x80\x80",
            "\\x80|\\xc3|\\xc0\\xaf|\\xed\\xa0\\x80|\\xf4\\x90\\x80\\x80"}),
    [](const auto &info) { return std::string(info.param.name); });

// What a check reports is printed escaped, the status word and the wrapping
// as before.
TEST(Report, PrintsHostBytesEscaped) {
  ::testing::internal::CaptureStdout();
  qrl_check::report(qrl_check::Status::warn, "running processes",
                    "pid 7 (\x1b[8m) maps /tmp/\x1b[H\x1b[J/qrl_pac.so",
                    "restart \x1b]0;x\x07it");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "warn running processes: pid 7 (\\x1b[8m) maps "
                 "/tmp/\\x1b[H\\x1b[J/qrl_pac.so\n"
                 "     what to do: restart \\x1b]0;x\\x07it\n");
}

// Statements carry what the host holds: a file name with a byte that is not
// UTF-8, a quote, a backslash, a newline, a '|'.
std::vector<qrl_check::Finding> hostile_findings() {
  qrl_check::Subjects subjects;
  subjects.paths = {"/tmp/a\xff\"b"};
  subjects.pids = {42};
  return {{qrl_check::Status::fail, "plug-in \"dir\"\\",
           "writable: /tmp/a\xff\"b | x\nresult: ok", "chmod 0755 it",
           subjects},
          {qrl_check::Status::ok, "module", "loads", "", {}}};
}

qrl_check::Run failed_run() {
  qrl_check::Run run;
  run.host = "host";
  run.version = "0.1";
  run.time = 1800000000;
  run.result = qrl_check::Status::fail;
  run.exit_status = 1;
  run.message = "see the FAIL lines";
  return run;
}

TEST(Render, JsonParsesWhateverBytesTheHostGave) {
  const auto doc = nlohmann::json::parse(
      qrl_check::render_json(failed_run(), hostile_findings()));
  const auto &f = doc["findings"][0];
  EXPECT_EQ(f["check"], "plug-in \"dir\"\\\\");
  EXPECT_EQ(f["subjects"]["paths"][0], "/tmp/a\\xff\"b");
  EXPECT_EQ(f["subjects"]["pids"], nlohmann::json::array({42}));
  // As the text shows it: the newline cannot start a line of its own.
  EXPECT_EQ(f["message"], "writable: /tmp/a\\xff\"b | x\\nresult: ok");
  EXPECT_EQ(doc["time"], "2027-01-15T08:00:00Z");
  EXPECT_EQ(doc["result"]["counts"],
            (nlohmann::json{{"ok", 1}, {"warn", 0}, {"FAIL", 1}, {"skip", 0}}));
}

TEST(Render, PrometheusLabelsAndNagiosLineStayWhole) {
  const std::string text =
      qrl_check::render_prometheus(failed_run(), hostile_findings());
  EXPECT_NE(
      text.find("qrl_pac_check_findings{check=\"plug-in \\\"dir\\\"\\\\\","
                "status=\"FAIL\"} 1\n"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("\nqrl_pac_check_result 2\n"), std::string::npos) << text;
  const std::string line =
      qrl_check::render_nagios(failed_run(), hostile_findings());
  EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  EXPECT_EQ(line.find('|'), line.rfind('|')) << line;
  EXPECT_EQ(line.rfind("QRL_PAC CRITICAL - 1 FAIL (plug-in \"dir\"\\): ", 0),
            0U)
      << line;
  EXPECT_EQ(qrl_check::nagios_exit(qrl_check::Status::fail), 2);
}

TEST(Render, FileIsReplacedWholeWithNothingLeftBeside) {
  qrl_posix::TempDir dir("qrl-render");
  const std::string file = dir / "qrl-pac.prom";
  ASSERT_EQ(qrl_check::write_atomically(file, "old\n"), "");
  ASSERT_EQ(qrl_check::write_atomically(file, "new\n"), "");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
  EXPECT_NE(qrl_check::write_atomically(dir / "missing/x.prom", ""), "");
  EXPECT_NE(qrl_check::write_atomically(dir.path() + "/", ""), "");
}

} // namespace
