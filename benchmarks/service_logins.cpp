// qrl_bench_services: what qrl_pac.so adds to a whole login to real
// services (sshd, Apache with mod_auth_gssapi, PostgreSQL), with the tickets
// of a throwaway MIT realm and of a Samba AD DC, the stand-in agent up.
//
// Each service is started once per realm; then logins rotate between three
// plug-in directories: with qrl_pac.so, with the do-nothing module
// qrl_bench_noop.so (what the library pays for loading and calling any
// module that claims the PAC), and with neither, the order rotating every
// round. Times are the client's wall time. Modules go in and out by renaming
// them into the plug-in directory and out beside it, so that a long-lived
// acceptor (Apache's worker) maps each only once. Prints the medians, the
// differences and the ratio, and the deliveries the agent recorded (one per
// login with qrl_pac.so, none otherwise). Figures, not a test: nothing is
// asserted about speed.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "e2e_support.h"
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
    "  --logins N   timed logins per service with qrl_pac.so, and as many\n"
    "               with the do-nothing module and with none (default 30)\n"
    "  --realm      whose tickets: the throwaway MIT realm, the Samba AD DC\n"
    "               or both (default both)\n"
    "  --service    only these services (default all three)\n"
    "  --no-agent   no agent (its socket absent): what the module costs when\n"
    "               it cannot deliver; no deliveries expected\n"
    "Needs root (private mount, network and PID namespaces); exits with 77\n"
    "when it cannot have them, 1 when a login or a delivery fails.\n";

// The exit status when this machine cannot run it (CTest: skipped).
constexpr int kCannotRun = 77;

[[noreturn]] void usage(const std::string &message) {
  (void)std::fprintf(stderr, "qrl_bench_services: %s\n%s", message.c_str(),
                     kUsage);
  std::exit(2);
}

struct Options {
  int logins = 30;
  bool agent = true;
  bool mit = true;
  bool ad = true;
  std::vector<ServiceKind> services;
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
  return o;
}

// What the library finds in its plug-in directory for a login.
enum class Arm { qrl_pac, noop, none };
constexpr Arm kArms[] = {Arm::qrl_pac, Arm::noop, Arm::none};

// Puts qrl_pac.so or the do-nothing module (or neither) into the plug-in
// directory of this namespace by renaming them in from beside it, and out
// again: the same files, so that a long-lived acceptor maps each only once.
class ModuleSwitch {
public:
  ModuleSwitch() {
    const fs::path dir = host_plugin_dir();
    for (const std::string &m : {module_path(), noop_module_path()}) {
      const fs::path name = fs::path(m).filename();
      in_.push_back(dir / "authdata" / name);
      out_.push_back(dir / (name.string() + ".off"));
    }
  }
  static std::string noop_module_path() { return QRL_NOOP_MODULE_PATH; }

  void set(Arm arm) {
    for (size_t i = 0; i < in_.size(); ++i) {
      const bool want =
          (i == 0 && arm == Arm::qrl_pac) || (i == 1 && arm == Arm::noop);
      if (fs::exists(in_[i]) != want)
        fs::rename(want ? out_[i] : in_[i], want ? in_[i] : out_[i]);
    }
  }

private:
  std::vector<fs::path> in_;
  std::vector<fs::path> out_;
};

struct Row {
  std::string realm;
  std::string service;
  int logins = 0;
  size_t expected = 0;   // deliveries
  double with_ms = 0;    // qrl_pac.so
  double noop_ms = 0;    // the do-nothing module
  double without_ms = 0; // no module
  size_t deliveries = 0;
};

// The realm's tickets in this process's default ccache and environment.
struct TicketSource {
  std::unique_ptr<Realm> realm;
  std::unique_ptr<SambaDc> dc;
  std::string name;
  std::string user;
  std::string principal;
  std::string keytab;
  std::string krb5_config;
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
  } else {
    t.realm = std::make_unique<Realm>();
    add_service_principals(*t.realm, t.keytab);
    t.name = t.realm->name();
    t.user = t.realm->options().user;
    t.principal = t.realm->user_principal();
    t.krb5_config = t.realm->dir() + "/krb5.conf";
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

std::vector<Row> run_realm(bool ad, const Options &o, ModuleSwitch &module) {
  std::vector<Row> rows;
  ServiceHost host;
  const TicketSource source = make_source(ad, host);
  host.add_user(source.user, {source.principal});
  const std::string socket = host.make_dir("agent") + "/kvex.sock";
  Agent agent(socket);
  if (o.agent)
    agent.start(agent_serving(o.services));
  // Deliveries each login with qrl_pac.so must bring.
  const size_t per_login = o.agent ? 1 : 0;
  size_t recorded = 0; // by the agent so far

  for (const ServiceKind kind : o.services) {
    ServiceConfig config;
    config.keytab = source.keytab;
    config.agent_socket = socket;
    config.user = source.user;
    config.krb5_config = source.krb5_config;
    module.set(Arm::qrl_pac);
    const std::unique_ptr<Service> svc = start_service(kind, host, config);
    // Warm-up: the service ticket into the ccache, the modules and the
    // client library into the long-lived acceptors, on every path.
    for (int round = 0; round < 2; ++round)
      for (const Arm arm : kArms) {
        module.set(arm);
        must_login(*svc);
      }
    recorded += 2 * per_login;
    if (agent.wait_for_records(recorded).size() != recorded)
      throw std::runtime_error(std::string("the warm-up logins to ") +
                               svc->name() +
                               " with qrl_pac.so were not both delivered; "
                               "the agent says:\n" +
                               agent.output());

    // Each round logs in once each way, in an order that rotates.
    const std::vector<std::vector<double>> times =
        bench::rotating_rounds(3, o.logins, [&](size_t arm) {
          module.set(kArms[arm]);
          return must_login(*svc).millis;
        });
    module.set(Arm::qrl_pac);
    agent.wait_for_records(recorded +
                           per_login * static_cast<size_t>(o.logins));
    Row row;
    row.realm = source.name;
    row.service = svc->name();
    row.logins = o.logins;
    row.expected = per_login * static_cast<size_t>(o.logins);
    row.with_ms = bench::median(times[0]);
    row.noop_ms = bench::median(times[1]);
    row.without_ms = bench::median(times[2]);
    row.deliveries = agent.records_after().size() - recorded;
    recorded += row.deliveries;
    rows.push_back(row);
    std::printf("  %s, %s: %d logins each of three ways done\n",
                row.realm.c_str(), row.service.c_str(), o.logins);
    (void)std::fflush(stdout);
  }
  return rows;
}

} // namespace

int main(int argc, char **argv) {
  const Options o = parse(argc, argv);
  PluginSetup setup;
  setup.extra_modules = {ModuleSwitch::noop_module_path()};
  setup.private_network = true;
  setup.private_pids = true;
  const std::string why = enter_plugin_namespace(setup);
  if (!why.empty()) {
    (void)std::fprintf(stderr, "qrl_bench_services: cannot run: %s\n",
                       why.c_str());
    return kCannotRun;
  }
  try {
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
    std::printf(
        "\nWhole logins, %s; medians of logins that rotate "
        "between the plug-in directory holding qrl_pac.so, the do-nothing "
        "module, or neither (client wall time)\n\n",
        o.agent ? "stand-in agent up" : "no agent");
    std::printf("| realm | service | logins each | qrl_pac.so | do-nothing "
                "module | no module | qrl_pac.so - no module | ratio | "
                "qrl_pac.so - do-nothing | deliveries |\n"
                "|---|---|---|---|---|---|---|---|---|---|\n");
    bool all_delivered = true;
    for (const Row &r : rows) {
      std::printf("| %s | %s | %d | %.2f ms | %.2f ms | %.2f ms | %+.2f ms | "
                  "%.3f | %+.2f ms | %zu (expected %zu) |\n",
                  r.realm.c_str(), r.service.c_str(), r.logins, r.with_ms,
                  r.noop_ms, r.without_ms, r.with_ms - r.without_ms,
                  r.with_ms / r.without_ms, r.with_ms - r.noop_ms, r.deliveries,
                  r.expected);
      all_delivered = all_delivered && r.deliveries == r.expected;
    }
    if (!all_delivered) {
      std::printf(
          "\nqrl_bench_services: the agent did not record exactly one "
          "delivery per login with qrl_pac.so and the agent up, or none "
          "otherwise (see the table)\n");
      return 1;
    }
    return 0;
  } catch (const std::exception &e) {
    (void)std::fprintf(stderr, "qrl_bench_services: %s\n", e.what());
    return 1;
  }
}
