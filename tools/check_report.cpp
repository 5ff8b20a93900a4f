#include "check_report.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <utility>

namespace qrl_check {
namespace {

constexpr size_t kWidth = 100;
// Under the status word: continuation lines start below the check's name.
const std::string kIndent(5, ' ');

std::vector<Finding> all_findings;
TextOutput output =
    isatty(STDOUT_FILENO) != 0 ? TextOutput::wrapped : TextOutput::one_line;
// check -> what its next finding adds to its statement.
std::map<std::string, std::string> &pending() {
  static std::map<std::string, std::string> notes;
  return notes;
}

void hex_byte(std::string &out, unsigned char c) {
  static const char digits[] = "0123456789abcdef";
  out += "\\x";
  out += digits[c >> 4U];
  out += digits[c & 15U];
}

// The code point of the UTF-8 sequence at text[at] and its length, or
// length 0 when the bytes there are not valid UTF-8 (a stray continuation
// byte, a sequence cut short, an overlong form, a surrogate, beyond
// U+10FFFF).
std::pair<uint32_t, size_t> utf8_at(std::string_view text, size_t at) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = b(at);
  size_t length = 0;
  uint32_t cp = 0;
  uint32_t min = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1FU;
    min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0FU;
    min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07U;
    min = 0x10000;
  } else {
    return {0, 0};
  }
  if (at + length > text.size())
    return {0, 0};
  for (size_t i = 1; i < length; ++i) {
    if ((b(at + i) & 0xC0U) != 0x80)
      return {0, 0};
    cp = (cp << 6U) | (b(at + i) & 0x3FU);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    return {0, 0};
  return {cp, length};
}

// Characters that are valid but change how a terminal shows what follows:
// C1 controls (U+009B is CSI on its own), and the ones that reorder or hide
// text (bidirectional marks, embeddings, overrides and isolates, the line
// and paragraph separators, the byte order mark).
bool invisible_control(uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || cp == 0x200E ||
         cp == 0x200F || (cp >= 0x2028 && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF;
}

} // namespace

std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      hex_byte(out, c);
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      const auto [cp, length] = utf8_at(text, i);
      if (length == 0) {
        hex_byte(out, c);
      } else if (invisible_control(cp)) {
        char buf[16];
        (void)std::snprintf(buf, sizeof buf, "\\u{%04X}",
                            static_cast<unsigned>(cp));
        out += buf;
        i += length;
        continue;
      } else {
        out.append(text.substr(i, length));
        i += length;
        continue;
      }
    }
    ++i;
  }
  return out;
}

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

const char *status_word(Status status) {
  switch (status) {
  case Status::ok:
    return "ok";
  case Status::fail:
    return "FAIL";
  case Status::warn:
    return "warn";
  case Status::skip:
    return "skip";
  }
  return "?";
}

void set_text_output(TextOutput to) { output = to; }
TextOutput text_output() { return output; }

void report(Status status, const std::string &check,
            const std::string &statement, const std::string &advice,
            Subjects subjects) {
  std::string said = statement;
  const auto note = pending().find(check);
  if (note != pending().end()) {
    said += note->second;
    pending().erase(note);
  }
  // The list keeps the bytes as they are: each rendering escapes them its
  // own way (the text below, the JSON's string escapes).
  all_findings.push_back({status, check, said, advice, std::move(subjects)});
  if (output == TextOutput::none)
    return;
  // The status word keeps its padding: the names line up beneath it.
  std::string word = status_word(status);
  word.resize(4, ' ');
  const size_t width =
      output == TextOutput::wrapped ? kWidth : std::string::npos;
  std::string text =
      word + " " +
      wrap(escaped(check + ": " + said), width, kIndent, kIndent.size());
  if (!advice.empty())
    text +=
        "\n" + kIndent +
        wrap(escaped("what to do: " + advice), width, kIndent, kIndent.size());
  (void)std::printf("%s\n", text.c_str());
  (void)std::fflush(stdout);
}

void add_to_next_finding(const std::string &check, const std::string &text) {
  pending()[check] += text;
}

void progress(const std::string &check, const std::string &statement) {
  if (output == TextOutput::none)
    return;
  const size_t width =
      output == TextOutput::wrapped ? kWidth : std::string::npos;
  (void)std::printf("wait %s\n", wrap(escaped(check + ": " + statement), width,
                                      kIndent, kIndent.size())
                                     .c_str());
  (void)std::fflush(stdout);
}

const std::vector<Finding> &findings() { return all_findings; }

int failure_count() {
  return static_cast<int>(
      std::count_if(all_findings.begin(), all_findings.end(),
                    [](const Finding &f) { return f.status == Status::fail; }));
}
int warning_count() {
  return static_cast<int>(
      std::count_if(all_findings.begin(), all_findings.end(),
                    [](const Finding &f) { return f.status == Status::warn; }));
}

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
