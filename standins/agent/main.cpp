// qrl_standin_agent: the stand-in directory agent. Receives the PACs that
// libkvex.so.0 delivers and records each one.
#include <getopt.h>
#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "agent.h"
#include "kvex_wire.h"
#include "qrl_posix.h"

namespace {

constexpr const char *kUsage =
    "usage: qrl_standin_agent [options]\n"
    "  --socket PATH           listen here (default /run/quorral/kvex.sock);\n"
    "                          the directory is created if missing and must\n"
    "                          be owned by this user and not group/world "
    "writable\n"
    "  --records FILE          append one JSON line per delivery to FILE\n"
    "  --pac-dir DIR           also write each recorded PAC to DIR/<seq>.pac\n"
    "                          (mode 0600; DIR is created if missing)\n"
    "  --allow-user USER       also serve this user (name or number; "
    "repeatable)\n"
    "  --allow-group GROUP     also serve members of this group, primary or\n"
    "                          supplementary (name or number; repeatable);\n"
    "                          root and the agent's own user are always "
    "served\n"
    "  --max-frame BYTES       largest delivery body accepted (default "
    "1052688:\n"
    "                          a 1 MiB PAC with the longest client name)\n"
    "  --socket-mode OCTAL     permissions of the socket (default: 0600 with "
    "an\n"
    "                          ACL entry for each --allow-user and "
    "--allow-group,\n"
    "                          so that the kernel keeps the others out)\n"
    "  --group GROUP           group of the socket (name or number)\n"
    "  --idle-timeout-ms MS    close a connection silent this long (default "
    "10000)\n"
    "  --hello-timeout-ms MS   close a connection whose hello is not whole "
    "this\n"
    "                          long after it connected (default 1000)\n"
    "  --frame-timeout-ms MS   close a connection whose frame is not whole "
    "this\n"
    "                          long after its first byte (default 250),\n"
    "  --min-rate BYTES        plus one second per BYTES of its body "
    "(default\n"
    "                          1048576)\n"
    "  --max-connections N     connections served at once (default 256)\n"
    "  --user-share N          connections one user other than root and the\n"
    "                          agent's own may hold (default a quarter of\n"
    "                          --max-connections); kept for each\n"
    "                          --allow-user, the rest shared by the users\n"
    "                          allowed by group\n"
    "  --reserved N            connections only root and the agent's own "
    "user\n"
    "                          may take (default an eighth of "
    "--max-connections)\n"
    "  --queue-length N        deliveries received and not yet recorded\n"
    "                          (default 1024); when full, connections with a\n"
    "                          delivery wait\n"
    "  --log-lines N           lines per interval about refused, slow or\n"
    "                          silent connections (default 10 of each); the\n"
    "  --log-interval-ms MS    rest are summed up once per interval (default\n"
    "                          10000)\n"
    "Prints 'qrl_standin_agent: listening on PATH' once ready; stops cleanly\n"
    "on SIGTERM or SIGINT.\n";

[[noreturn]] void usage_error(const std::string &message) {
  (void)std::fprintf(stderr, "qrl_standin_agent: %s\n%s", message.c_str(),
                     kUsage);
  std::exit(2);
}

// A whole number in [min, max] in the given base, or a usage error naming
// the option.
unsigned long long number(std::string_view option, const char *text, int base,
                          unsigned long long min, unsigned long long max) {
  errno = 0;
  char *end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, base);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || v < min ||
      v > max) {
    usage_error(std::string(option) + " needs " +
                (base == 8 ? "an octal mode" : "a number") + " from " +
                std::to_string(min) + " to " + std::to_string(max) + "; got '" +
                text + "'");
  }
  return v;
}

// A decimal id, or -1 when text is not all digits.
long long decimal_id(const char *text) {
  char *end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-' ||
      v >= static_cast<unsigned long long>(UINT32_MAX)) {
    return -1;
  }
  return static_cast<long long>(v);
}

gid_t group_id(std::string_view option, const char *text) {
  if (const long long id = decimal_id(text); id >= 0) {
    return static_cast<gid_t>(id);
  }
  const group *g = getgrnam(text);
  if (g == nullptr) {
    usage_error(std::string(option) + ": no group named '" + text +
                "' (give a group name from /etc/group or a number)");
  }
  return g->gr_gid;
}

uid_t user_id(std::string_view option, const char *text) {
  const auto user = qrl_posix::find_user(text);
  if (!user) {
    usage_error(std::string(option) + ": no user named '" + text +
                "' (give a user name from /etc/passwd or a number)");
  }
  return user->uid;
}

} // namespace

int main(int argc, char **argv) {
  enum : int {
    kSocket = 256,
    kRecords,
    kPacDir,
    kAllowUser,
    kAllowGroup,
    kMaxFrame,
    kSocketMode,
    kGroup,
    kIdleTimeout,
    kHelloTimeout,
    kFrameTimeout,
    kMinRate,
    kMaxConnections,
    kUserShare,
    kReserved,
    kQueueLength,
    kLogLines,
    kLogInterval,
  };
  static const option kOptions[] = {
      {"help", no_argument, nullptr, 'h'},
      {"socket", required_argument, nullptr, kSocket},
      {"records", required_argument, nullptr, kRecords},
      {"pac-dir", required_argument, nullptr, kPacDir},
      {"allow-user", required_argument, nullptr, kAllowUser},
      {"allow-group", required_argument, nullptr, kAllowGroup},
      {"max-frame", required_argument, nullptr, kMaxFrame},
      {"socket-mode", required_argument, nullptr, kSocketMode},
      {"group", required_argument, nullptr, kGroup},
      {"idle-timeout-ms", required_argument, nullptr, kIdleTimeout},
      {"hello-timeout-ms", required_argument, nullptr, kHelloTimeout},
      {"frame-timeout-ms", required_argument, nullptr, kFrameTimeout},
      {"min-rate", required_argument, nullptr, kMinRate},
      {"max-connections", required_argument, nullptr, kMaxConnections},
      {"user-share", required_argument, nullptr, kUserShare},
      {"reserved", required_argument, nullptr, kReserved},
      {"queue-length", required_argument, nullptr, kQueueLength},
      {"log-lines", required_argument, nullptr, kLogLines},
      {"log-interval-ms", required_argument, nullptr, kLogInterval},
      {nullptr, 0, nullptr, 0},
  };
  qrl_agent::Options o;
  opterr = 0; // the messages below say what to do
  int index = -1;
  for (int opt = 0;
       (opt = getopt_long(argc, argv, ":h", kOptions, &index)) != -1;
       index = -1) {
    // The option as given, for messages.
    const std::string arg = index >= 0
                                ? std::string("--") + kOptions[index].name
                                : std::string(argv[optind - 1]);
    const char *value = optarg;
    switch (opt) {
    case 'h':
      (void)std::fputs(kUsage, stdout);
      return 0;
    case ':':
      usage_error("missing value: '" + arg + "' takes one");
    case '?':
      usage_error("unknown option '" + arg + "'");
    case kSocket:
      o.socket = value;
      break;
    case kRecords:
      o.records = value;
      break;
    case kMaxFrame:
      o.max_frame = static_cast<uint32_t>(number(
          arg, value, 10, kvex_wire::kDeliveryFixedSize + 1, UINT32_MAX));
      break;
    case kSocketMode:
      o.socket_mode = static_cast<mode_t>(number(arg, value, 8, 0, 0777));
      o.socket_mode_given = true;
      break;
    case kPacDir:
      o.pac_dir = value;
      break;
    case kAllowUser:
      o.allow_users.push_back(user_id(arg, value));
      break;
    case kAllowGroup:
      o.allow_groups.push_back(group_id(arg, value));
      break;
    case kGroup:
      o.group = group_id(arg, value);
      break;
    case kIdleTimeout:
      o.idle_timeout_ms = static_cast<int>(number(arg, value, 10, 1, 3600000));
      break;
    case kHelloTimeout:
      o.hello_timeout_ms = static_cast<int>(number(arg, value, 10, 1, 3600000));
      break;
    case kFrameTimeout:
      o.frame_timeout_ms = static_cast<int>(number(arg, value, 10, 1, 3600000));
      break;
    case kMinRate:
      o.min_rate = static_cast<uint32_t>(number(arg, value, 10, 1, UINT32_MAX));
      break;
    case kLogLines:
      o.log_lines = static_cast<int>(number(arg, value, 10, 1, 1000000));
      break;
    case kLogInterval:
      o.log_interval_ms = static_cast<int>(number(arg, value, 10, 1, 3600000));
      break;
    case kMaxConnections:
      o.max_connections = static_cast<int>(number(arg, value, 10, 1, 65536));
      break;
    case kUserShare:
      o.user_share = static_cast<int>(number(arg, value, 10, 1, 65536));
      break;
    case kReserved:
      o.reserved = static_cast<int>(number(arg, value, 10, 0, 65535));
      break;
    case kQueueLength:
      o.queue_length = static_cast<int>(number(arg, value, 10, 1, 1000000));
      break;
    default:
      usage_error("unknown option '" + arg + "'");
    }
  }
  if (optind < argc) {
    usage_error(std::string("unexpected argument '") + argv[optind] +
                "' (every option starts with --)");
  }
  return qrl_agent::run_agent(o);
}
