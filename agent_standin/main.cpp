// qrl_standin_agent: the stand-in directory agent. Receives the PACs that
// libkvex.so.0 delivers and records each one.
#include <grp.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "agent.h"
#include "kvex_wire.h"

namespace {

// The defaults in this text are typed by hand; change them together with those in Options.
constexpr const char *kUsage =
    "usage: qrl_standin_agent [options]\n"
    "  --socket PATH           listen here (default /run/quorral/kvex.sock);\n"
    "                          the directory is created if missing and must\n"
    "                          be owned by this user and not group/world "
    "writable\n"
    "  --records FILE          append one JSON line per delivery to FILE\n"
    "  --max-frame BYTES       largest delivery body accepted (default "
    "1052688:\n"
    "                          a 1 MiB PAC with the longest client name)\n"
    "  --socket-mode OCTAL     permissions of the socket (default 0660)\n"
    "  --group GROUP           group of the socket (name or number)\n"
    "  --idle-timeout-ms MS    close a connection silent this long (default "
    "10000)\n"
    "  --max-connections N     connections served at once (default 256)\n"
    "  --queue-length N        deliveries received and not yet recorded\n"
    "                          (default 1024); when full, connections with a\n"
    "                          delivery wait\n"
    "Prints 'qrl_standin_agent: listening on PATH' once ready; stops cleanly\n"
    "on SIGTERM or SIGINT.\n";

// Status 2 sets a bad command line apart from the 1 that run_agent returns when it cannot start.
[[noreturn]] void usage_error(const std::string &message) {
  (void)std::fprintf(stderr, "qrl_standin_agent: %s\n%s", message.c_str(),
                     kUsage);
  std::exit(2);
}

// A whole number in [min, max] in the given base, or a usage error naming
// the option.
unsigned long long number(std::string_view option, const char *text, int base,
                          unsigned long long min, unsigned long long max) {
  // strtoull sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  char *end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, base);
  // end == text catches text without digits, and *end catches a tail as in "10x". The minus sign
  // is refused because strtoull accepts "-1" and wraps it to the largest value.
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || v < min ||
      v > max) {
    usage_error(std::string(option) + " needs " +
                (base == 8 ? "an octal mode" : "a number") + " from " +
                std::to_string(min) + " to " + std::to_string(max) + "; got '" +
                text + "'");
  }
  return v;
}

// Text made up of digits is taken as a group number without a lookup, so it need not exist in the
// group database; anything else must be a known name.
gid_t group_id(const char *text) {
  char *end = nullptr;
  const unsigned long v = std::strtoul(text, &end, 10);
  if (end != text && *end == '\0') {
    return static_cast<gid_t>(v);
  }
  const group *g = getgrnam(text);
  if (g == nullptr) {
    usage_error(std::string("--group: no group named '") + text + "'");
  }
  return g->gr_gid;
}

} // namespace

int main(int argc, char **argv) {
  qrl_agent::Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Tested before the check for a value, because help is the one option that takes none.
    if (arg == "--help" || arg == "-h") {
      (void)std::fputs(kUsage, stdout);
      return 0;
    }
    if (i + 1 >= argc) {
      usage_error("unknown option or missing value: '" + std::string(arg) +
                  "'");
    }
    // Moves past the value whatever it looks like, so "--records --socket" names a file called
    // "--socket".
    const char *value = argv[++i];
    if (arg == "--socket") {
      o.socket = value;
    } else if (arg == "--records") {
      o.records = value;
    } else if (arg == "--max-frame") {
      // The smallest value leaves room for one byte beyond the fixed part of a delivery. It also
      // keeps out 0, which in Options means the default.
      o.max_frame = static_cast<uint32_t>(number(
          arg, value, 10, kvex_wire::kDeliveryFixedSize + 1, UINT32_MAX));
    } else if (arg == "--socket-mode") {
      // Read in base 8, so "660" and "0660" mean the same. The bound 0777 keeps out the setuid,
      // setgid and sticky bits.
      o.socket_mode = static_cast<mode_t>(number(arg, value, 8, 0, 0777));
    } else if (arg == "--group") {
      o.group = group_id(value);
    } else if (arg == "--idle-timeout-ms") {
      // The upper bound is one hour, which fits an int.
      o.idle_timeout_ms = static_cast<int>(number(arg, value, 10, 1, 3600000));
    } else if (arg == "--max-connections") {
      o.max_connections = static_cast<int>(number(arg, value, 10, 1, 65536));
    } else if (arg == "--queue-length") {
      o.queue_length = static_cast<int>(number(arg, value, 10, 1, 1000000));
    } else {
      usage_error("unknown option '" + std::string(arg) + "'");
    }
  }
  return qrl_agent::run_agent(o);
}
