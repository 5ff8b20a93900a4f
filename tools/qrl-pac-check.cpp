// qrl-pac-check: will logins accepted on this host reach the directory agent?
//
// The module is silent by design: a login succeeds whether or not its PAC
// reached the agent. This command looks at the host the way the Kerberos
// library and the agent's client library will, and prints one finding per
// line (ok, FAIL, warn or skip) with what it found and, beneath it, what to
// do. This file is the command line; each check is a file of its own
// (checks.h lists them, in the order they run):
//
//   check_loader_environment.cpp
//                           loader environment: LD_... variables services
//                           do not have, and none names what others can
//                           change (else nothing is loaded)
//   check_plugin_dir.cpp    plug-in directory: only root can change anything
//                           the library would load (nothing is loaded before
//                           this passes; the trust rule is check_trust.cpp)
//   check_access.cpp        access for service users: everyone can read the
//                           module and libkvex.so.0
//   check_module.cpp        module: it loads, its table is ours
//   check_private_load.cpp  module where libkrb5 is private: it loads there too
//   check_first_accept.cpp  first accept: the library's own first accept loads
//                           every file there and returns
//   check_processes.cpp     running processes: which still map a replaced
//                           module
//   check_acceptors.cpp     the programs here that accept tickets, and the user
//                           each delivers as (checked below without --as)
//   check_settings.cpp      client library settings, environment
//   check_sessions.cpp      agent session as each user
//   check_login.cpp         --login: a real ticket from the KDC, accepted as
//                           each user (its parts: check_login_*.cpp)
//
// It runs as root and trusts nothing it inspects: nothing is loaded before
// the path checks pass, and every load, session and exchange with a KDC
// happens in a child with a time limit (check_child.h). A check that needs
// what an earlier one failed to find is skipped; a skip therefore always
// comes with a FAIL. Exit status: 0 when no check failed (warn lines
// included), 1 when one failed, 2 on a usage error; with --nagios, the
// Monitoring Plugins' 0, 1, 2 and 3 (check_render.h).
#include <getopt.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "check_render.h"
#include "check_report.h"
#include "checks.h"
#include "qrl_posix.h"

#ifndef QRL_VERSION
#error "QRL_VERSION (the project's version) must be defined by the build"
#endif

namespace {

using namespace qrl_check;

constexpr const char *kUsage =
    "usage: qrl-pac-check [--as USER]... [--login [--keytab KEYTAB]\n"
    "                     [--principal PRINCIPAL]]\n"
    "                     [--json[=FILE] | --nagios] [--prometheus FILE]\n"
    "                     [--wrap]\n"
    "       qrl-pac-check --version | --help\n"
    "Checks whether logins accepted on this host reach the directory agent,\n"
    "one finding per line (ok, FAIL, warn or skip), what to do beneath it:\n"
    "  loader environment no LD_... variable (or GLIBC_TUNABLES) is set here,\n"
    "                     which services started by the init system do not\n"
    "                     have (a warn), and none names a relative, empty or\n"
    "                     other user's entry (a FAIL: nothing is loaded)\n"
    "  plug-in directory  the Kerberos library's authorization-data plug-in\n"
    "                     directory (compiled into the libkrb5 this command\n"
    "                     runs with) holds qrl_pac.so, and only root can\n"
    "                     change the directories, files and links there\n"
    "  access for service users\n"
    "                     every user can read the module and libkvex.so.0\n"
    "  module             qrl_pac.so loads as the library loads it, with the\n"
    "                     agent's client library libkvex.so.0, its table is\n"
    "                     named qrl_pac and claims PAC data (type 128), and\n"
    "                     no other file there has a table of that name\n"
    "  module where libkrb5 is private\n"
    "                     it also loads where libkrb5 was opened privately\n"
    "                     (PAM's pam_krb5, Cyrus SASL, Python, Perl)\n"
    "  first accept       what a service's first accept loads from the\n"
    "                     directory (every file there) loads and returns\n"
    "  running processes  no process still maps an older copy of the module\n"
    "                     (a warn: it delivers with that copy until "
    "restarted)\n"
    "  acceptor PROGRAM   each program here that accepts tickets (sshd,\n"
    "                     Apache, PostgreSQL, Dovecot, Squid's Negotiate\n"
    "                     helper, lighttpd, slapd, SSSD with krb5_validate,\n"
    "                     Java), running or configured, and the user its\n"
    "                     logins deliver as; without --as, each such user's\n"
    "                     session is checked too\n"
    "  client library settings\n"
    "                     the agent's socket and the client library's other\n"
    "                     settings, and where each came from\n"
    "  agent session      a session with the agent opens and closes (nothing\n"
    "                     is delivered), as the user running this command\n"
    "                     and as each USER given with --as (without --as:\n"
    "                     as each user an acceptor line names)\n"
    "  login              (with --login) a service ticket for PRINCIPAL from\n"
    "                     the realm's KDC, with the keytab's key, accepted\n"
    "                     through krb5_rd_req as root and as each USER: does\n"
    "                     it carry a PAC, does it verify, what it holds; the\n"
    "                     module then delivers that PAC like any login's\n"
    "Options:\n"
    "  --as USER   also check the session as USER (a name or a uid), with\n"
    "              USER's groups as a service running as USER has them\n"
    "              (root only; repeat it for each service user, e.g.\n"
    "              --as www-data --as postgres)\n"
    "  --version   print the version\n"
    "  --login     also log in for real (root only; needs the realm's KDC)\n"
    "  --keytab KEYTAB        the keytab for --login (default: the Kerberos\n"
    "              library's default keytab, usually /etc/krb5.keytab)\n"
    "  --principal PRINCIPAL  the service principal for --login (default:\n"
    "              the keytab's first host/... principal)\n"
    "  --json      print the findings as one JSON document instead (the\n"
    "              schema is in qrl-pac-check(8))\n"
    "  --json=FILE also write that document to FILE (replaced whole)\n"
    "  --nagios    print one Monitoring Plugins status line instead\n"
    "              (QRL_PAC OK|WARNING|CRITICAL - ... | perfdata) and exit\n"
    "              0, 1, 2, or 3 when the check could not run\n"
    "  --prometheus FILE  also write the result and the count of findings\n"
    "              by check and status to FILE (replaced whole), for the\n"
    "              node exporter's textfile collector\n"
    "  --wrap      wrap the text at 100 columns even when standard output\n"
    "              is not a terminal (piped, each finding is one line)\n"
    "  --help      print this help\n"
    "Exit status: 0 when no check failed, 1 when one failed, 2 on a usage\n"
    "error. A skip means a check could not apply because an earlier one\n"
    "failed; a warn line does not change the exit status.\n";

// The checks in the order they run (checks.h says how to add one).
constexpr void (*kChecks[])(Host &) = {
    check_loader_environment,
    check_plugin_dir,
    check_access,
    check_module,
    check_private_load,
    check_first_accept,
    check_processes,
    check_acceptors,
    check_settings,
    check_sessions,
    check_login,
};

// With --nagios (looked for before the options are read, so that any
// usage error says it the plug-in's way): UNKNOWN and exit status 3.
bool nagios = false;

// A usage error: what was wrong, and where the help is (not the help
// itself, which would bury the one line that matters).
[[noreturn]] void usage_error(const std::string &message) {
  if (nagios) {
    (void)std::printf("QRL_PAC UNKNOWN - qrl-pac-check: %s\n", message.c_str());
    (void)std::fflush(stdout); // the status line first
  }
  (void)std::fprintf(stderr,
                     "qrl-pac-check: %s\ntry 'qrl-pac-check --help' for the "
                     "options\n",
                     escaped(message).c_str());
  std::exit(nagios ? kNagiosUnknown : 2);
}

// The user --as names: a name, or a uid (as the agent takes them). A uid
// without an entry in the user database is checked with that number as its
// gid too and no supplementary groups.
User as_user(const std::string &arg) {
  User u;
  u.switch_to = true;
  const auto found = qrl_posix::find_user(arg);
  if (!found) {
    u.name = arg;
    u.unknown =
        !arg.empty() && arg.find_first_not_of("0123456789") == std::string::npos
            ? "'" + arg + "' is not a uid"
            : "no user named '" + arg +
                  "' on this host (the user database has none); the other "
                  "checks ran\tcheck the name of the service's user (ps -o "
                  "user= -p PID)";
    return u;
  }
  u.name = found->name;
  u.uid = found->uid;
  u.gid = found->gid;
  u.has_entry = found->has_entry;
  return u;
}

} // namespace

int main(int argc, char **argv) {
  for (int i = 1; i < argc && std::string(argv[i]) != "--"; ++i)
    nagios = nagios || std::string(argv[i]) == "--nagios";
  Host host;
  {
    User me;
    me.uid = getuid();
    me.gid = getgid();
    me.name = user_name_of(me.uid);
    host.users.push_back(me);
  }
  enum {
    kAs = 'a',
    kLogin = 'l',
    kKeytab = 'k',
    kPrincipal = 'p',
    kVersion = 'V',
    kJson = 'j',
    kNagios = 'n',
    kPrometheus = 'P',
    kWrap = 'w'
  };
  bool json = false;
  bool wrap_always = false;
  std::string prometheus;
  std::string json_file; // --json=FILE: the text as usual, and the JSON there
  const option options[] = {
      {"as", required_argument, nullptr, kAs},
      {"login", no_argument, nullptr, kLogin},
      {"keytab", required_argument, nullptr, kKeytab},
      {"principal", required_argument, nullptr, kPrincipal},
      {"version", no_argument, nullptr, kVersion},
      {"json", optional_argument, nullptr, kJson},
      {"nagios", no_argument, nullptr, kNagios},
      {"prometheus", required_argument, nullptr, kPrometheus},
      {"wrap", no_argument, nullptr, kWrap},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0; // the errors below say it in full
  for (;;) {
    const int previous = optind;
    const int opt = getopt_long(argc, argv, ":h", options, nullptr);
    if (opt == -1)
      break;
    const std::string given = previous < argc ? argv[previous] : "";
    switch (opt) {
    case 'h':
      (void)std::fputs(kUsage, stdout);
      return 0;
    case kVersion:
      (void)std::printf("qrl-pac-check (qrl-pac) %s\n", QRL_VERSION);
      return 0;
    case kLogin:
      if (geteuid() != 0)
        usage_error("--login needs root: it reads the host's keytab and "
                    "accepts the ticket as each service user");
      host.login = true;
      break;
    case kKeytab:
    case kPrincipal:
      if (*optarg == '\0')
        usage_error(std::string(opt == kKeytab ? "--keytab" : "--principal") +
                    " needs a value");
      (opt == kKeytab ? host.login_options.keytab
                      : host.login_options.principal) = optarg;
      break;
    case kJson:
      if (optarg == nullptr)
        json = true;
      else if (*optarg == '\0')
        usage_error("--json= needs a file name");
      else
        json_file = optarg;
      break;
    case kNagios:
      break; // seen above
    case kWrap:
      wrap_always = true;
      break;
    case kPrometheus:
      if (*optarg == '\0')
        usage_error("--prometheus needs a file name");
      prometheus = optarg;
      break;
    case kAs: {
      if (geteuid() != 0)
        usage_error("--as needs root: it checks the session in a child that "
                    "takes on the user's uid and groups; run it as root, or "
                    "without --as to check as yourself");
      const User u = as_user(optarg);
      const bool seen =
          std::any_of(host.users.begin(), host.users.end(), [&](const User &o) {
            return o.name == u.name ||
                   (u.unknown.empty() && o.unknown.empty() && o.uid == u.uid &&
                    o.switch_to);
          });
      if (!seen)
        host.users.push_back(u);
      break;
    }
    case ':':
      usage_error(given.rfind("--as", 0) == 0 ? "--as needs a user name or uid"
                                              : given + " needs a value");
    default:
      usage_error("unknown option '" + given + "'");
    }
  }
  if (optind < argc)
    usage_error("unexpected argument '" + std::string(argv[optind]) +
                "' (the options are --as, --login, --keytab, --principal, "
                "--version and --help)");
  if (!host.login && (!host.login_options.keytab.empty() ||
                      !host.login_options.principal.empty()))
    usage_error("--keytab and --principal go with --login");
  if (json && nagios)
    usage_error("--json and --nagios are two ways to print the findings: "
                "give one");
  if (json || nagios)
    set_text_output(TextOutput::none);
  else if (wrap_always)
    set_text_output(TextOutput::wrapped);

  for (const auto check : kChecks)
    check(host);

  Run run;
  run.version = QRL_VERSION;
  run.time = std::time(nullptr);
  utsname uts{};
  if (uname(&uts) == 0)
    run.host = uts.nodename;
  run.result = result_of(findings());
  std::vector<std::string> names;
  for (const User &u : host.users)
    if (u.unknown.empty())
      names.push_back(u.name);
  if (failure_count() == 0) {
    run.message = "logins accepted here reach the agent (checked as " +
                  join(names) + ")" +
                  (warning_count() == 0 ? "" : "; but see the warn lines");
  } else {
    run.message = "logins accepted here do not all reach the agent: see the "
                  "FAIL lines";
    run.exit_status = 1;
  }

  // The files first: a file that cannot be written makes the run fail
  // (UNKNOWN for the plug-in), and the document says so.
  const std::pair<const char *, std::string> files[] = {
      {"--prometheus", prometheus}, {"--json", json_file}};
  for (const auto &[option, path] : files) {
    if (path.empty())
      continue;
    const std::string why =
        write_atomically(path, option == std::string("--prometheus")
                                   ? render_prometheus(run, findings())
                                   : render_json(run, findings()));
    if (why.empty())
      continue;
    if (nagios) {
      (void)std::printf("QRL_PAC UNKNOWN - qrl-pac-check: %s: %s\n", option,
                        escaped(why).c_str());
      return kNagiosUnknown;
    }
    (void)std::fprintf(stderr, "qrl-pac-check: %s: %s\n", option,
                       escaped(why).c_str());
    run.exit_status = 1;
  }
  if (json)
    (void)std::fputs(render_json(run, findings()).c_str(), stdout);
  else if (nagios)
    (void)std::printf("%s\n", escaped(render_nagios(run, findings())).c_str());
  else
    (void)std::printf("result: %s\n", escaped(run.message).c_str());
  return nagios ? nagios_exit(run.result) : run.exit_status;
}
