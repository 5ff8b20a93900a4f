// qrl_e2e_tool: small helpers for the demo and the end-to-end tests.
//
//   qrl_e2e_tool with-module [--private-network] [--extra-module PATH]...
//                            -- COMMAND [ARG]...
//       runs COMMAND in a private mount namespace where the Kerberos library
//       loads qrl_pac.so from its plug-in directory (root only); with
//       --private-network also in a network namespace with only loopback
//   qrl_e2e_tool in-root ROOT -- COMMAND [ARG]...
//       runs COMMAND in a throwaway overlay of the root tree ROOT (root
//       only): a private mount namespace, a loopback-only network, and a
//       PID namespace of its own whose /proc shows only what COMMAND starts;
//       everything COMMAND changes or starts is gone when it ends
//   qrl_e2e_tool accept [--as-agent] [--forge good|wrong-key]
//                       [--pac-size BYTES] [--keytab KEYTAB] SERVICE
//       gets (or forges) a ticket for SERVICE and accepts it in this process
//       with krb5_rd_req; exit 0 when accepted, 1 when refused
//   qrl_e2e_tool records FILE
//       prints the stand-in agent's JSON records as a table
//   qrl_e2e_tool free-port
//       prints a port on 127.0.0.1 free for TCP and UDP
//   qrl_e2e_tool wait-listen PORT [udp]
//       waits (up to 10 s) until something listens on 127.0.0.1:PORT
//   qrl_e2e_tool where plugin-dir|kvex-runpath
//       prints the library's plug-in tree or the module's run-path directory
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "kvex_standin.h"
#include "pac_builder.h"

namespace {

constexpr const char *kUsage =
    "usage:\n"
    "  qrl_e2e_tool with-module [--private-network] [--extra-module PATH]...\n"
    "                           -- COMMAND [ARG]...\n"
    "      run COMMAND in a private mount namespace in which the Kerberos\n"
    "      library loads the built qrl_pac.so from its plug-in directory\n"
    "      (needs root); --private-network: also in a network namespace of\n"
    "      its own with only loopback\n"
    "  qrl_e2e_tool in-root ROOT -- COMMAND [ARG]...\n"
    "      run COMMAND in a throwaway overlay of the root tree ROOT, in\n"
    "      private mount, network (loopback) and PID namespaces (needs root);\n"
    "      exits with COMMAND's status\n"
    "  qrl_e2e_tool accept [--as-agent] [--forge good|wrong-key]\n"
    "                      [--pac-size BYTES] [--keytab KEYTAB] SERVICE\n"
    "      accept a ticket for SERVICE (a principal) with krb5_rd_req: one\n"
    "      from the KDC through the default ccache, or with --forge one made\n"
    "      here with the service key from the keytab, its PAC signed with\n"
    "      that key (good) or another one (wrong-key); --as-agent marks this\n"
    "      process as the directory agent first\n"
    "  qrl_e2e_tool records FILE\n"
    "      print the stand-in agent's records as a table\n"
    "  qrl_e2e_tool free-port\n"
    "      print a port on 127.0.0.1 that is free for TCP and UDP\n"
    "  qrl_e2e_tool wait-listen PORT [udp]\n"
    "      wait up to 10 s until something listens on 127.0.0.1:PORT (TCP,\n"
    "      and UDP too with udp); exit 1 if nothing does\n"
    "  qrl_e2e_tool where plugin-dir|kvex-runpath\n"
    "      print the library's plug-in tree or the module's run-path dir\n";

// Being noreturn, this may end a function that returns int, as the last statement of main does.
// Status 2 stays apart from the 1 that accept and wait-listen use for a negative answer.
[[noreturn]] void usage(const std::string &message) {
  (void)std::fprintf(stderr, "qrl_e2e_tool: %s\n%s", message.c_str(), kUsage);
  std::exit(2);
}

// Own options are read up to the first "--", and everything after it belongs to the command, even
// words that look like options.
int with_module(const std::vector<std::string> &args) {
  qrl_e2e::PluginSetup setup;
  size_t i = 0;
  for (; i < args.size() && args[i] != "--"; ++i) {
    // The length test makes a trailing --extra-module fall through to the usage error instead of
    // reading past the end.
    if (args[i] == "--extra-module" && i + 1 < args.size())
      setup.extra_modules.push_back(args[++i]);
    else if (args[i] == "--private-network")
      setup.private_network = true;
    else
      usage("with-module: unknown option '" + args[i] + "'");
  }
  // This covers both a missing "--" and one with nothing behind it. With {"--private-network",
  // "--"}, i stops at 1 and 2 >= 2 is refused; without any "--", i equals args.size().
  if (i + 1 >= args.size())
    usage("with-module: give the command to run after --");
  // An empty string means success. The namespace has to be entered before execvp, because the
  // command inherits it from this process.
  const std::string why = qrl_e2e::enter_plugin_namespace(setup);
  if (!why.empty()) {
    (void)std::fprintf(stderr, "qrl_e2e_tool: %s\n", why.c_str());
    return 2;
  }
  // The pointers borrow from args, which must stay unchanged until execvp. The closing nullptr is
  // how execvp finds the end of the list.
  std::vector<char *> argv;
  for (size_t k = i + 1; k < args.size(); ++k)
    argv.push_back(const_cast<char *>(args[k].c_str()));
  argv.push_back(nullptr);
  // The namespace's mounts live as long as a process in it: the command
  // replaces this one. Its temp copy is left for the caller's cleanup of
  // TMPDIR.
  execvp(argv[0], argv.data());
  (void)std::fprintf(stderr, "qrl_e2e_tool: cannot run %s: %s\n", argv[0],
                     std::strerror(errno));
  // Reached only when execvp failed, since on success it does not return. 127 is the status a
  // shell gives for a command it cannot find.
  return 127;
}

int in_root(const std::vector<std::string> &args) {
  if (args.size() < 3 || args[1] != "--")
    usage("in-root: give the root tree, then -- and the command to run");
  const std::string why = qrl_e2e::enter_throwaway_root(args[0]);
  if (!why.empty()) {
    (void)std::fprintf(stderr, "qrl_e2e_tool: %s\n", why.c_str());
    return 2;
  }
  // The host's /proc is bound there; the command gets a PID namespace and
  // a /proc of its own, so that what it finds running is only what it
  // started (and all of it ends with it).
  if (unshare(CLONE_NEWPID) != 0) {
    (void)std::fprintf(stderr, "qrl_e2e_tool: unshare(CLONE_NEWPID): %s\n",
                       std::strerror(errno));
    return 2;
  }
  const pid_t child = fork();
  if (child < 0) {
    (void)std::fprintf(stderr, "qrl_e2e_tool: fork: %s\n",
                       std::strerror(errno));
    return 2;
  }
  if (child == 0) {
    if (umount2("/proc", MNT_DETACH) != 0 ||
        mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
              nullptr) != 0) {
      (void)std::fprintf(stderr, "qrl_e2e_tool: cannot mount /proc: %s\n",
                         std::strerror(errno));
      _exit(2);
    }
    std::vector<char *> argv;
    for (size_t k = 2; k < args.size(); ++k)
      argv.push_back(const_cast<char *>(args[k].c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    (void)std::fprintf(stderr, "qrl_e2e_tool: cannot run %s: %s\n", argv[0],
                       std::strerror(errno));
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0)
    if (errno != EINTR)
      return 2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Formats seconds since the epoch in UTC, whatever the local time zone is: 0 gives "1970-01-01
// 00:00:00". Those 19 characters fit the %-19s columns in records.
std::string utc(int64_t t) {
  const auto secs = static_cast<time_t>(t);
  tm parts{};
  gmtime_r(&secs, &parts);
  char buf[32];
  (void)std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &parts);
  return buf;
}

int accept(const std::vector<std::string> &args) {
  bool as_agent = false;
  std::string forge;
  size_t pac_size = 0;
  std::string keytab;
  std::string service;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string &a = args[i];
    // An option that is the last word has no value, so its branch is skipped and it ends in the
    // usage error below. A second service name ends there too, because service is no longer empty.
    const bool has_value = i + 1 < args.size();
    if (a == "--as-agent") {
      as_agent = true;
    } else if (a == "--forge" && has_value) {
      forge = args[++i];
      if (forge != "good" && forge != "wrong-key")
        usage("accept: --forge takes good or wrong-key, not '" + forge + "'");
    } else if (a == "--pac-size" && has_value) {
      pac_size = std::strtoul(args[++i].c_str(), nullptr, 10);
    } else if (a == "--keytab" && has_value) {
      keytab = args[++i];
    } else if (!a.empty() && a[0] != '-' && service.empty()) {
      service = a;
    } else {
      usage("accept: unexpected argument '" + a + "'");
    }
  }
  if (service.empty())
    usage("accept: give the service principal");
  // The mark is set before the krb5 context is created, so all the Kerberos work below runs with
  // it in place.
  if (as_agent)
    qrlMarkSelfQuorrald();

  qrl_test::Krb5 k;
  qrl_e2e::Bytes ap_req;
  if (forge.empty()) {
    ap_req = qrl_e2e::kdc_ap_req(k.ctx, service);
  } else {
    // A forged ticket names the user of the default ccache, so a kinit must have come first even
    // though no KDC is asked here.
    krb5_ccache cc = nullptr;
    krb5_principal me = nullptr;
    char *name = nullptr;
    qrl_test::check(k.ctx, krb5_cc_default(k.ctx, &cc), "krb5_cc_default");
    qrl_test::check(k.ctx, krb5_cc_get_principal(k.ctx, cc, &me),
                    "the default ccache names no user: kinit first");
    qrl_test::check(k.ctx, krb5_unparse_name(k.ctx, me, &name),
                    "krb5_unparse_name");
    qrl_e2e::ForgeSpec wanted;
    wanted.client = name;
    wanted.server = service;
    krb5_free_unparsed_name(k.ctx, name);
    krb5_cc_close(k.ctx, cc);
    // The same authtime goes into the ticket and the PAC. The library compares the two when it
    // verifies a PAC, so different values would have it refused for a reason other than its
    // signature.
    krb5_timeofday(k.ctx, &wanted.authtime);
    const qrl_e2e::ServiceKey key(
        k.ctx, keytab.empty() ? std::string() : keytab, service);
    // The KDC key can be random: accept_ap_req is given only the keytab, so nothing on the
    // accepting side could check the signature made with it.
    krb5_keyblock *kdc_key = k.random_key();
    krb5_keyblock *other = k.random_key();
    // Only the PAC's signer changes between the two kinds. forge_ap_req gets the real service key
    // either way, so with wrong-key the PAC signature is what differs.
    const krb5_keyblock *signer = forge == "good" ? key.key : other;
    wanted.pacs.push_back(qrl_test::signed_pac(k.ctx, me, wanted.authtime,
                                               signer, kdc_key, pac_size));
    // signer may point to other, so the keys are freed only after signed_pac has used them. me
    // outlives the ccache for the same reason.
    krb5_free_keyblock(k.ctx, other);
    krb5_free_keyblock(k.ctx, kdc_key);
    krb5_free_principal(k.ctx, me);
    ap_req = qrl_e2e::forge_ap_req(k.ctx, key, wanted);
  }

  const qrl_e2e::Accepted a = qrl_e2e::accept_ap_req(k.ctx, ap_req, keytab);
  if (a.code != 0) {
    // A refusal is a result, not an error: it goes to standard output with status 1, while
    // exceptions reach main and give 2.
    std::printf("refused: %s (code %d)\n", a.error.c_str(),
                static_cast<int>(a.code));
    return 1;
  }
  // A ticket may carry no PAC, which is shown as 0 bytes. Of several PACs only the first is
  // measured.
  const size_t pac_bytes = a.ticket.pacs.empty() ? 0 : a.ticket.pacs[0].size();
  std::printf("accepted: client %s, authtime %s UTC, ticket PAC %zu bytes, "
              "krb5_rd_req took %.1f ms\n",
              a.ticket.client.c_str(), utc(a.ticket.authtime).c_str(),
              pac_bytes, a.millis);
  return 0;
}

int records(const std::vector<std::string> &args) {
  if (args.size() != 1)
    usage("records: give the records file");
  const std::vector<qrl_e2e::AgentRecord> rs = qrl_e2e::read_records(args[0]);
  // A file without deliveries is a valid answer, so the status is still 0.
  if (rs.empty()) {
    std::printf("    (no deliveries recorded)\n");
    return 0;
  }
  std::printf("    %-3s %-18s %-19s %-19s %8s  %-12s %s\n", "#", "client",
              "authtime (UTC)", "endtime (UTC)", "PAC size", "buffers",
              "sha256");
  int n = 0;
  for (const auto &r : rs) {
    std::string types;
    // The comma goes in front of every type but the first: 1, 10 and 6 become "1,10,6".
    for (const uint32_t t : r.buffer_types)
      types += (types.empty() ? "" : ",") + std::to_string(t);
    // %.16s cuts the digest to its first 16 characters to keep the row short. Rows count from 1
    // because n is raised before it is printed.
    std::printf("    %-3d %-18s %-19s %-19s %8llu  %-12s %.16s...\n", ++n,
                r.client.c_str(), utc(r.authtime).c_str(),
                utc(r.endtime).c_str(),
                static_cast<unsigned long long>(r.pac_size), types.c_str(),
                r.sha256.c_str());
  }
  return 0;
}

int wait_listen(const std::vector<std::string> &args) {
  if (args.empty() || args.size() > 2 || (args.size() == 2 && args[1] != "udp"))
    usage("wait-listen: give PORT and optionally udp");
  char *end = nullptr;
  const long port = std::strtol(args[0].c_str(), &end, 10);
  // The first test catches text without digits, including an empty word, and the second catches
  // trailing characters as in "88x". The range test also makes the cast to int lossless, and
  // refuses numbers too big for long, which strtol clamps.
  if (end == args[0].c_str() || *end != '\0' || port <= 0 || port > 65535)
    usage("wait-listen: '" + args[0] + "' is not a port");
  // Two arguments can only mean udp here, as any other second word was refused above. A timeout
  // gives status 1.
  return qrl_e2e::wait_for_listener(static_cast<int>(port), args.size() == 2,
                                    10000)
             ? 0
             : 1;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2)
    usage("give a command");
  const std::string command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  try {
    if (command == "with-module")
      return with_module(args);
    if (command == "in-root")
      return in_root(args);
    if (command == "accept")
      return accept(args);
    if (command == "records")
      return records(args);
    if (command == "free-port" && args.empty()) {
      std::printf("%d\n", qrl_e2e::free_port());
      return 0;
    }
    if (command == "wait-listen")
      return wait_listen(args);
    if (command == "where" && args.size() == 1 && args[0] == "plugin-dir") {
      std::printf("%s\n", qrl_e2e::host_plugin_dir().c_str());
      return 0;
    }
    if (command == "where" && args.size() == 1 && args[0] == "kvex-runpath") {
      std::printf("%s\n", qrl_e2e::kvex_runpath_dir().c_str());
      return 0;
    }
    if (command == "--help" || command == "-h") {
      (void)std::fputs(kUsage, stdout);
      return 0;
    }
  } catch (const std::exception &e) {
    (void)std::fprintf(stderr, "qrl_e2e_tool %s: %s\n", command.c_str(),
                       e.what());
    return 2;
  }
  usage("unknown command '" + command + "'");
}
