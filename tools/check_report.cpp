#include "check_report.h"

#include <pwd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace qrl_check {
namespace {

constexpr size_t kWidth = 100;
// Under the status word: continuation lines start below the check's name.
const std::string kIndent(5, ' ');

int failures = 0;
int warnings = 0;

} // namespace

std::string wrap(const std::string &text, size_t width,
                 const std::string &indent, size_t first_column) {
  std::string out;
  size_t column = first_column;
  std::istringstream words(text);
  bool first = true;
  for (std::string word; words >> word;) {
    if (!first && column + 1 + word.size() > width) {
      out += "\n" + indent;
      column = indent.size();
    } else if (!first) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    first = false;
  }
  return out;
}

void report(Status status, const std::string &check,
            const std::string &statement, const std::string &advice) {
  const char *word = "ok  ";
  if (status == Status::fail) {
    word = "FAIL";
    ++failures;
  } else if (status == Status::warn) {
    word = "warn";
    ++warnings;
  } else if (status == Status::skip) {
    word = "skip";
  }
  // The status word keeps its padding: the names line up beneath it.
  std::string text =
      std::string(word) + " " +
      wrap(check + ": " + statement, kWidth, kIndent, kIndent.size());
  if (!advice.empty())
    text += "\n" + kIndent +
            wrap("what to do: " + advice, kWidth, kIndent, kIndent.size());
  (void)std::printf("%s\n", text.c_str());
  (void)std::fflush(stdout);
}

int failure_count() { return failures; }
int warning_count() { return warnings; }

std::string octal_mode(mode_t mode) {
  char buf[8];
  (void)std::snprintf(buf, sizeof buf, "%04o",
                      static_cast<unsigned>(mode & 07777));
  return buf;
}

std::string join(const std::vector<std::string> &parts,
                 const std::string &sep) {
  std::string all;
  for (const auto &p : parts)
    all += (all.empty() ? "" : sep) + p;
  return all;
}

std::string signal_name(int sig) {
  const char *abbrev = sigabbrev_np(sig);
  return abbrev != nullptr ? "SIG" + std::string(abbrev)
                           : "signal " + std::to_string(sig);
}

std::string user_name_of(uid_t uid) {
  const passwd *pw = getpwuid(uid);
  return pw != nullptr ? std::string(pw->pw_name)
                       : "uid " + std::to_string(uid);
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    lines.push_back(l);
  return lines;
}

std::map<std::string, std::string> key_values(const std::string &output) {
  std::map<std::string, std::string> kv;
  for (const auto &l : lines_of(output)) {
    const size_t space = l.find(' ');
    kv[l.substr(0, space)] =
        space == std::string::npos ? "" : l.substr(space + 1);
  }
  return kv;
}

bool all_digits(const std::string &s) {
  return !s.empty() && std::all_of(s.begin(), s.end(),
                                   [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace qrl_check
