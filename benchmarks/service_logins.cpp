// qrl_bench_services: what qrl_pac.so adds to a whole login to real
// services (sshd, Apache with mod_auth_gssapi, PostgreSQL), with the tickets
// of a throwaway MIT realm and of a Samba AD DC, the stand-in agent up.
//
// Each service is started once per realm; then logins with the module in the
// library's plug-in directory and without it alternate (the order swapped
// every round), timed as the user sees them (the client's wall time). The
// module is taken out by renaming it out of the plug-in directory and put
// back by renaming it in again, so that a long-lived acceptor (Apache's
// worker) keeps the one copy it has mapped. Prints the medians, the ratio of
// the medians and the deliveries the agent recorded (one per login with the
// module, none without). Figures, not a test: nothing is asserted about
// speed.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "samba_dc.h"
#include "services.h"

namespace {

using namespace qrl_e2e;
namespace fs = std::filesystem;

constexpr const char *kUsage =
    "usage: qrl_bench_services [--logins N] [--realm mit|ad|both]\n"
    "                          [--service sshd|apache|postgres]...\n"
    "  --logins N   timed logins per service with the module, and as many\n"
    "               without it (default 30)\n"
    "  --realm      whose tickets: the throwaway MIT realm, the Samba AD DC\n"
    "               or both (default both)\n"
    "  --service    only these services (default all three)\n"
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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// qrl_pac.so in the plug-in directory of this namespace, or beside it.
class ModuleSwitch {
public:
  ModuleSwitch()
      : in_(fs::path(host_plugin_dir()) / "authdata" /
            fs::path(module_path()).filename()),
        out_(fs::path(host_plugin_dir()) / "qrl_pac.so.off") {}
  void set(bool present) {
    if (present == present_)
      return;
    fs::rename(present ? out_ : in_, present ? in_ : out_);
    present_ = present;
  }

private:
  fs::path in_;
  fs::path out_;
  bool present_ = true;
};

struct Row {
  std::string realm;
  std::string service;
  int logins = 0;
  double with_ms = 0;
  double without_ms = 0;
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
    const SambaUser user = t.dc->add_user({"alice", "Pw-alice-4711!", {}});
    t.dc->kinit(user);
    for (const ServiceKind kind : all_service_kinds()) {
      SambaServiceSpec service;
      service.name = std::string("qrl-") + service_name(kind);
      service.spns = {service_principal(kind)};
      t.dc->add_service(service, {t.keytab});
    }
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
  agent.start({"--allow-user", "www-data", "--allow-user", "postgres"});
  size_t recorded = 0; // by the agent so far

  for (const ServiceKind kind : o.services) {
    ServiceConfig config;
    config.keytab = source.keytab;
    config.agent_socket = socket;
    config.user = source.user;
    config.krb5_config = source.krb5_config;
    module.set(true);
    const std::unique_ptr<Service> svc = start_service(kind, host, config);
    // Warm-up: the service ticket into the ccache, the module and the
    // client library into the long-lived acceptors, on both paths.
    for (const bool present : {true, false, true, false}) {
      module.set(present);
      must_login(*svc);
    }
    recorded += 2;
    if (agent.wait_for_records(recorded).size() != recorded)
      throw std::runtime_error(std::string("the warm-up logins to ") +
                               svc->name() +
                               " with the module were not both delivered; "
                               "the agent says:\n" +
                               agent.output());

    std::vector<double> with;
    std::vector<double> without;
    for (int i = 0; i < o.logins; ++i) {
      for (const bool present : {i % 2 == 0, i % 2 != 0}) {
        module.set(present);
        (present ? with : without).push_back(must_login(*svc).millis);
      }
    }
    module.set(true);
    agent.wait_for_records(recorded + static_cast<size_t>(o.logins));
    Row row;
    row.realm = source.name;
    row.service = svc->name();
    row.logins = o.logins;
    row.with_ms = median(with);
    row.without_ms = median(without);
    row.deliveries = agent.records_after().size() - recorded;
    recorded += row.deliveries;
    rows.push_back(row);
    std::printf("  %s, %s: %d logins each way done\n", row.realm.c_str(),
                row.service.c_str(), o.logins);
    (void)std::fflush(stdout);
  }
  return rows;
}

} // namespace

int main(int argc, char **argv) {
  const Options o = parse(argc, argv);
  PluginSetup setup;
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
    std::printf("\nWhole logins, stand-in agent up; medians of alternating "
                "logins (client wall time)\n\n");
    std::printf("| realm | service | logins each | with qrl_pac.so | without | "
                "difference | ratio | deliveries |\n"
                "|---|---|---|---|---|---|---|---|\n");
    bool all_delivered = true;
    for (const Row &r : rows) {
      std::printf("| %s | %s | %d | %.2f ms | %.2f ms | %+.2f ms | %.3f | %zu "
                  "of %d |\n",
                  r.realm.c_str(), r.service.c_str(), r.logins, r.with_ms,
                  r.without_ms, r.with_ms - r.without_ms,
                  r.with_ms / r.without_ms, r.deliveries, r.logins);
      all_delivered =
          all_delivered && r.deliveries == static_cast<size_t>(r.logins);
    }
    if (!all_delivered) {
      std::printf("\nqrl_bench_services: the agent did not record exactly one "
                  "delivery per login with the module (see the table)\n");
      return 1;
    }
    return 0;
  } catch (const std::exception &e) {
    (void)std::fprintf(stderr, "qrl_bench_services: %s\n", e.what());
    return 1;
  }
}
