// qrl-pac-check's reading of a module file's package note (tools/check_elf)
// and the wrapping of its findings (tools/check_report): the fields it
// prints, and lines a sysadmin reads that still say everything.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "check_elf.h"
#include "check_report.h"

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

} // namespace
