// qrl_bench_services: what a whole login to real services (sshd, Apache with
// mod_auth_gssapi, PostgreSQL) costs with qrl_pac.so and the stand-in agent,
// and with SSSD's PAC plug-in (sssd_pac_plugin.so) and SSSD's own PAC
// responder, against no module, with the tickets of a throwaway MIT realm and
// of a Samba AD DC.
//
// Each service is started once per realm, beside the stand-in agent and
// SSSD (services = pac, from its packages unpacked into the build tree);
// then logins rotate between four plug-in directories: with qrl_pac.so, with
// sssd_pac_plugin.so, with the do-nothing module qrl_bench_noop.so (what the
// library pays for loading and calling any module that claims the PAC), and
// with none, the order rotating every round. Times are the client's wall
// time. Modules go in and out by renaming them into the plug-in directory
// and out beside it, so that a long-lived acceptor (Apache's worker) maps
// each only once. Prints each cell's median and interquartile range, the
// ratios to no module, and what each side received: the deliveries the
// agent recorded (one per login with qrl_pac.so) and the PACs SSSD's
// responder logged (one per login with SSSD's plug-in), none otherwise.
// Figures, not a test: nothing is asserted about speed.

#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "hosts.h"
#include "paired.h"
#include "samba_dc.h"
#include "services.h"

namespace {

using namespace qrl_e2e;
namespace fs = std::filesystem;

constexpr const char *kUsage =
    "usage: qrl_bench_services [--logins N] [--realm mit|ad|both]\n"
    "                          [--service sshd|apache|postgres]... "
    "[--no-agent]\n"
    "                          [--arm qrl_pac|sssd|noop|none]... "
    "[--kvex PATH]\n"
    "  --logins N   timed logins per service with qrl_pac.so, and as many\n"
    "               with SSSD's plug-in, the do-nothing module and none\n"
    "               (default 30)\n"
    "  --realm      whose tickets: the throwaway MIT realm, the Samba AD DC\n"
    "               or both (default both)\n"
    "  --service    only these services (default all three)\n"
    "  --no-agent   neither the stand-in agent nor SSSD's PAC responder\n"
    "               (their sockets absent): what each plug-in costs when it\n"
    "               cannot deliver; no deliveries expected\n"
    "  --arm        only these plug-in directories (default all four):\n"
    "               qrl_pac.so, SSSD's plug-in, the do-nothing module, none;\n"
    "               one alone is for a profiler (perf record -g -- ...)\n"
    "  --kvex PATH  the client library to put in qrl_pac.so's run path\n"
    "               (default: the stand-in libkvex.so.0 of this build)\n"
    "Needs root (private mount, network and PID namespaces); exits with 77\n"
    "when it cannot have them, 1 when a login or a delivery fails.\n";

// The exit status when this machine cannot run it (CTest: skipped).
constexpr int kCannotRun = 77;

[[noreturn]] void usage(const std::string &message) {
  (void)std::fprintf(stderr, "qrl_bench_services: %s\n%s", message.c_str(),
                     kUsage);
  std::exit(2);
}

// What the library finds in its plug-in directory for a login, and the name
// --arm gives it; in the order of the table's columns.
enum class Arm { qrl_pac, sssd, noop, none };
struct ArmName {
  Arm arm;
  const char *name;
};
constexpr ArmName kArms[] = {{Arm::qrl_pac, "qrl_pac"},
                             {Arm::sssd, "sssd"},
                             {Arm::noop, "noop"},
                             {Arm::none, "none"}};
constexpr size_t kArmCount = std::size(kArms);

struct Options {
  int logins = 30;
  bool agent = true;
  bool mit = true;
  bool ad = true;
  std::vector<ServiceKind> services;
  std::vector<Arm> arms;
  std::string kvex; // empty: the build's

  bool has(Arm arm) const {
    return std::find(arms.begin(), arms.end(), arm) != arms.end();
  }
};

Options parse(int argc, char **argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--logins" && has_value) {
      char *end = nullptr;
      const long n = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || n < 1 || n > 100000)
        usage("--logins takes a number from 1 to 100000");
      o.logins = static_cast<int>(n);
    } else if (a == "--realm" && has_value) {
      const std::string r = argv[++i];
      if (r != "mit" && r != "ad" && r != "both")
        usage("--realm is mit, ad or both");
      o.mit = r != "ad";
      o.ad = r != "mit";
    } else if (a == "--service" && has_value) {
      const std::string s = argv[++i];
      bool found = false;
      for (const ServiceKind k : all_service_kinds())
        if (s == service_name(k)) {
          o.services.push_back(k);
          found = true;
        }
      if (!found)
        usage("unknown service '" + s + "'");
    } else if (a == "--arm" && has_value) {
      const std::string name = argv[++i];
      const auto *at =
          std::find_if(std::begin(kArms), std::end(kArms),
                       [&name](const ArmName &k) { return name == k.name; });
      if (at == std::end(kArms))
        usage("--arm is qrl_pac, sssd, noop or none");
      if (!o.has(at->arm))
        o.arms.push_back(at->arm);
    } else if (a == "--kvex" && has_value) {
      o.kvex = argv[++i];
    } else if (a == "--no-agent") {
      o.agent = false;
    } else if (a == "-h" || a == "--help") {
      (void)std::fputs(kUsage, stdout);
      std::exit(0);
    } else {
      usage("unknown option '" + a + "'");
    }
  }
  if (o.services.empty())
    o.services = all_service_kinds();
  if (o.arms.empty())
    for (const ArmName &k : kArms)
      o.arms.push_back(k.arm);
  return o;
}

// The module of each arm but none, by its index in kArms.
std::vector<std::string> arm_modules() {
  return {module_path(), sssd_pac_plugin(), QRL_NOOP_MODULE_PATH};
}

// Puts one arm's module into the plug-in directory of this namespace by
// renaming it in from beside it, and the others out: the same files, so that
// a long-lived acceptor maps each only once.
class ModuleSwitch {
public:
  ModuleSwitch() {
    const fs::path dir = host_plugin_dir();
    for (const std::string &m : arm_modules()) {
      const fs::path name = fs::path(m).filename();
      in_.push_back(dir / "authdata" / name);
      out_.push_back(dir / (name.string() + ".off"));
    }
  }

  void set(Arm arm) {
    for (size_t i = 0; i < in_.size(); ++i) {
      const bool want = kArms[i].arm == arm;
      if (fs::exists(in_[i]) != want)
        fs::rename(want ? out_[i] : in_[i], want ? in_[i] : out_[i]);
    }
  }

private:
  std::vector<fs::path> in_;
  std::vector<fs::path> out_;
};

// One arm's logins in a cell.
struct Cell {
  bool measured = false; // the arm was in the run
  double median_ms = 0;
  double p25_ms = 0;
  double p75_ms = 0;
  double over_none_ms = 0; // median over the rounds of this login - none's
                           // (when none was measured)
};

struct Row {
  std::string realm;
  std::string service;
  int logins = 0;
  Cell arms[kArmCount];
  size_t agent_deliveries = 0; // recorded by the stand-in agent
  size_t agent_expected = 0;
  size_t sssd_pacs = 0; // received by SSSD's PAC responder
  size_t sssd_expected = 0;
};

// From each arm's times (by its index in kArms; empty when not measured).
Row make_row(const std::vector<std::vector<double>> &times) {
  Row row;
  const std::vector<double> &none = times[kArmCount - 1];
  for (size_t a = 0; a < kArmCount; ++a) {
    Cell &c = row.arms[a];
    c.measured = !times[a].empty();
    if (!c.measured)
      continue;
    c.median_ms = bench::median(times[a]);
    c.p25_ms = bench::quantile(times[a], 0.25);
    c.p75_ms = bench::quantile(times[a], 0.75);
    std::vector<double> over(none.empty() ? 0 : times[a].size());
    for (size_t i = 0; i < over.size(); ++i)
      over[i] = times[a][i] - none[i];
    c.over_none_ms = bench::median(over);
  }
  return row;
}

// The realm's tickets in this process's default ccache and environment.
struct TicketSource {
  std::unique_ptr<Realm> realm;
  std::unique_ptr<SambaDc> dc;
  std::string name;
  std::string user;
  std::string principal;
  std::string keytab;
  std::string krb5_config;
  std::string kdc; // host:port
};

TicketSource make_source(bool ad, const ServiceHost &host) {
  TicketSource t;
  t.keytab = host.dir() + "/services.keytab";
  if (ad) {
    t.dc = std::make_unique<SambaDc>();
    const SambaUser user = t.dc->add_user({"alice", "Pw-alice-4711!", {}, {}});
    t.dc->kinit(user);
    add_service_principals(*t.dc, t.keytab);
    t.name = t.dc->realm();
    t.user = user.name;
    t.principal = user.principal;
    t.krb5_config = t.dc->krb5_config();
    t.kdc = "127.0.0.1:88";
  } else {
    t.realm = std::make_unique<Realm>();
    add_service_principals(*t.realm, t.keytab);
    t.name = t.realm->name();
    t.user = t.realm->options().user;
    t.principal = t.realm->user_principal();
    t.krb5_config = t.realm->dir() + "/krb5.conf";
    t.kdc = "127.0.0.1:" + std::to_string(t.realm->port());
  }
  return t;
}

ServiceLogin must_login(Service &svc) {
  ServiceLogin l = svc.login();
  if (!l.ok)
    throw std::runtime_error(std::string("a login to ") + svc.name() +
                             " failed:\n" + l.output);
  return l;
}

// Waits up to 10 s until SSSD's PAC responder has logged n PACs; the count.
size_t wait_for_pacs(const SssdHost &sssd, size_t n) {
  const auto deadline = bench::Clock::now() + std::chrono::seconds(10);
  size_t got = sssd.pac_requests();
  while (got < n && bench::Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    got = sssd.pac_requests();
  }
  // A late extra one shows as a count above n.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return sssd.pac_requests();
}

std::vector<Row> run_realm(bool ad, const Options &o, ModuleSwitch &module) {
  std::vector<Row> rows;
  ServiceHost host;
  const TicketSource source = make_source(ad, host);
  host.add_user(source.user, {source.principal});
  const std::string socket = host.make_dir("agent") + "/kvex.sock";
  Agent agent(socket);
  // --allow-user for each service's accepting user, from the table of kinds.
  const std::vector<std::string> serving = agent_serving(o.services);
  if (o.agent)
    agent.start(serving);
  std::unique_ptr<SssdHost> sssd;
  if (o.agent && o.has(Arm::sssd)) {
    SssdConfig config;
    config.realm = source.name;
    config.kdc = source.kdc;
    config.keytab = source.keytab;
    config.pac_responder = true;
    // The same users the agent serves: every service's accepting user.
    for (size_t i = 1; i < serving.size(); i += 2)
      config.pac_users.push_back(serving[i]);
    sssd = std::make_unique<SssdHost>(host, config);
  }
  // What each login with a plug-in whose counterpart is up must bring to
  // it, and what the warm-up brings.
  const size_t per_login = o.agent ? 1 : 0;
  const size_t agent_warmup = o.has(Arm::qrl_pac) ? 2 * per_login : 0;
  const size_t sssd_warmup = o.has(Arm::sssd) ? 2 * per_login : 0;
  size_t recorded = 0; // by the agent so far
  size_t received = 0; // by SSSD's responder so far

  for (const ServiceKind kind : o.services) {
    ServiceConfig config;
    config.keytab = source.keytab;
    config.agent_socket = socket;
    config.user = source.user;
    config.krb5_config = source.krb5_config;
    module.set(Arm::qrl_pac);
    const std::unique_ptr<Service> svc = start_service(kind, host, config);
    // Warm-up: the service ticket into the ccache, the modules and the
    // client libraries into the long-lived acceptors, on every path.
    for (int round = 0; round < 2; ++round)
      for (const Arm arm : o.arms) {
        module.set(arm);
        must_login(*svc);
      }
    recorded += agent_warmup;
    received += sssd_warmup;
    if (agent.wait_for_records(recorded).size() != recorded ||
        (sssd && wait_for_pacs(*sssd, received) != received))
      throw std::runtime_error(
          std::string("the warm-up logins to ") + svc->name() +
          " did not each bring one PAC to the agent (with qrl_pac.so) and "
          "one to SSSD's PAC responder (with its plug-in); the agent "
          "says:\n" +
          agent.output() + (sssd ? "\nSSSD's logs:\n" + sssd->log() : ""));

    // Each round logs in once each way, in an order that rotates.
    const std::vector<std::vector<double>> measured =
        bench::rotating_rounds(o.arms.size(), o.logins, [&](size_t arm) {
          module.set(o.arms[arm]);
          return must_login(*svc).millis;
        });
    module.set(Arm::qrl_pac);
    std::vector<std::vector<double>> times(kArmCount);
    for (size_t i = 0; i < o.arms.size(); ++i)
      times[static_cast<size_t>(o.arms[i])] = measured[i];
    const size_t expected = per_login * static_cast<size_t>(o.logins);
    agent.wait_for_records(recorded + expected);
    Row row = make_row(times);
    row.realm = source.name;
    row.service = svc->name();
    row.logins = o.logins;
    row.agent_expected = o.has(Arm::qrl_pac) ? expected : 0;
    row.sssd_expected = o.has(Arm::sssd) ? expected : 0;
    row.agent_deliveries = agent.records_after().size() - recorded;
    recorded += row.agent_deliveries;
    if (sssd) {
      row.sssd_pacs =
          wait_for_pacs(*sssd, received + row.sssd_expected) - received;
      received += row.sssd_pacs;
    }
    rows.push_back(row);
    std::printf("  %s, %s: %d logins each of %zu ways done\n",
                row.realm.c_str(), row.service.c_str(), o.logins,
                o.arms.size());
    (void)std::fflush(stdout);
  }
  return rows;
}

std::string cell_text(const Cell &c) {
  if (!c.measured)
    return "–";
  char text[96];
  (void)std::snprintf(text, sizeof text, "%.2f ms (%.2f–%.2f)", c.median_ms,
                      c.p25_ms, c.p75_ms);
  return text;
}

std::string versus_none(const Cell &c, const Cell &none) {
  if (!c.measured || !none.measured)
    return "–";
  char text[64];
  (void)std::snprintf(text, sizeof text, "%.3f (%+.2f ms)",
                      c.median_ms / none.median_ms, c.over_none_ms);
  return text;
}

void print_table(const std::vector<Row> &rows, bool agent) {
  std::printf(
      "\nWhole logins, %s; client wall time, median (interquartile "
      "range) of logins that rotate between the plug-in directory holding "
      "qrl_pac.so, SSSD's sssd_pac_plugin.so, the do-nothing module, or "
      "none; ratio to no module (median per-round difference)\n\n",
      agent ? "the stand-in agent and SSSD's PAC responder up"
            : "no agent and no PAC responder");
  std::printf("| realm | service | logins each | no module | qrl_pac.so | "
              "qrl_pac.so / none | SSSD's plug-in | SSSD / none | do-nothing "
              "module | do-nothing / none | delivered to the agent | "
              "received by SSSD |\n"
              "|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const Row &r : rows) {
    const Cell &none = r.arms[3];
    std::printf(
        "| %s | %s | %d | %s | %s | %s | %s | %s | %s | %s | %zu of "
        "%zu | %zu of %zu |\n",
        r.realm.c_str(), r.service.c_str(), r.logins, cell_text(none).c_str(),
        cell_text(r.arms[0]).c_str(), versus_none(r.arms[0], none).c_str(),
        cell_text(r.arms[1]).c_str(), versus_none(r.arms[1], none).c_str(),
        cell_text(r.arms[2]).c_str(), versus_none(r.arms[2], none).c_str(),
        r.agent_deliveries, r.agent_expected, r.sssd_pacs, r.sssd_expected);
  }
}

} // namespace

int main(int argc, char **argv) {
  const Options o = parse(argc, argv);
  PluginSetup setup;
  try {
    const std::vector<std::string> modules = arm_modules();
    setup.extra_modules.assign(modules.begin() + 1, modules.end());
  } catch (const std::exception &e) { // SSSD's files not unpacked
    (void)std::fprintf(stderr, "qrl_bench_services: %s\n", e.what());
    return 1;
  }
  setup.private_network = true;
  setup.private_pids = true;
  if (!o.kvex.empty())
    setup.kvex = o.kvex;
  const std::string why = enter_plugin_namespace(setup);
  if (!why.empty()) {
    (void)std::fprintf(stderr, "qrl_bench_services: cannot run: %s\n",
                       why.c_str());
    return kCannotRun;
  }
  try {
    // Without SSSD of its own, SSSD's plug-in must not reach a responder of
    // the host's: an empty /var/lib/sss in this namespace, where the host
    // has one.
    std::error_code ec;
    if (!o.agent && fs::is_directory("/var/lib/sss", ec) &&
        mount("none", "/var/lib/sss", "tmpfs", 0, "mode=0755") != 0)
      throw std::runtime_error(
          std::string("cannot mount an empty /var/lib/sss over the host's: ") +
          std::strerror(errno));
    ModuleSwitch module;
    module.set(Arm::qrl_pac);
    std::vector<Row> rows;
    for (const bool ad : {false, true}) {
      if ((ad && !o.ad) || (!ad && !o.mit))
        continue;
      std::printf("%s: starting the realm and the services\n",
                  ad ? "Samba AD DC" : "MIT realm");
      (void)std::fflush(stdout);
      const std::vector<Row> r = run_realm(ad, o, module);
      rows.insert(rows.end(), r.begin(), r.end());
    }
    print_table(rows, o.agent);
    bool all_delivered = true;
    for (const Row &r : rows)
      all_delivered = all_delivered && r.agent_deliveries == r.agent_expected &&
                      r.sssd_pacs == r.sssd_expected;
    if (!all_delivered) {
      std::printf(
          "\nqrl_bench_services: the agent did not record exactly one "
          "delivery per login with qrl_pac.so, or SSSD's PAC responder one "
          "PAC per login with SSSD's plug-in (none with --no-agent; see the "
          "table)\n");
      return 1;
    }
    return 0;
  } catch (const std::exception &e) {
    (void)std::fprintf(stderr, "qrl_bench_services: %s\n", e.what());
    return 1;
  }
}
