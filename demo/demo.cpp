// qrl_demo: logins to real services against a throwaway Active Directory
// domain, and what the directory agent receives for each.
//
// Inside private mount, network (loopback only) and PID namespaces, with
// everything under temp dirs:
//   1. a Samba AD DC is provisioned and started;
//   2. a user is created in a few named groups, with a service account for
//      host/localhost and HTTP/localhost and its keytabs;
//   3. the stand-in directory agent starts (serving root and www-data) and
//      writes each delivered PAC to a file;
//   4. the user logs in to OpenSSH's sshd (GSSAPI) with ssh and fetches a
//      protected page from Apache with mod_auth_gssapi with curl;
//   5. for each login: what the agent received (client, times, PAC size and
//      buffer types), and the user's and groups' SIDs decoded from the PAC
//      bytes the agent got, with names looked up in the DC;
//   6. the user's real service ticket in the credential cache is replaced by
//      one whose PAC's server checksum is made with another key; a real login
//      with it succeeds and delivers nothing;
//   7. everything is stopped and removed (also on failure, which says what
//      failed and shows the end of the relevant log).
//
// usage: qrl_demo    (as root; ./run demo builds it and runs it)
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "forge_cache.h"
#include "pac_builder.h"
#include "pac_summary.h"
#include "samba_dc.h"
#include "services.h"
#include "sid_names.h"

namespace qrl_e2e {
namespace {

// --- Output ------------------------------------------------------------------

void section(const std::string &title) {
  std::printf("\n==> %s\n", title.c_str());
  (void)std::fflush(stdout);
}

void show(const std::string &line) {
  std::printf("    %s\n", line.c_str());
  (void)std::fflush(stdout);
}

std::string utc(int64_t t) {
  const auto secs = static_cast<time_t>(t);
  tm parts{};
  gmtime_r(&secs, &parts);
  char buf[32];
  (void)std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return buf;
}

std::string seconds(double ms) {
  char buf[32];
  (void)std::snprintf(buf, sizeof buf, "%.1f s", ms / 1000.0);
  return buf;
}

std::string padded(const std::string &s, size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

std::string first_line(const std::string &text) {
  const size_t end = text.find('\n');
  return end == std::string::npos ? text : text.substr(0, end);
}

std::string join(const std::vector<std::string> &parts,
                 const std::string &sep) {
  std::string out;
  for (const std::string &p : parts)
    out += (out.empty() ? "" : sep) + p;
  return out;
}

std::string user_name(int64_t uid) {
  const std::vector<std::string> argv = {"getent", "passwd",
                                         std::to_string(uid)};
  const CommandResult r = run_command(argv);
  if (!r.ok())
    return "uid " + std::to_string(uid);
  return "uid " + std::to_string(uid) + " (" +
         r.output.substr(0, r.output.find(':')) + ")";
}

// --- Failures ----------------------------------------------------------------

// A log to show the end of when a step fails: a name and how to read it.
struct Log {
  std::string name;
  std::function<std::string()> text;
};

Log log_file(const std::string &path) {
  return {path, [path] { return read_file(path); }};
}

// A step that failed: what it was, why, and the logs that tell more.
struct StepFailed : std::runtime_error {
  std::string step;
  std::vector<Log> logs;
  StepFailed(std::string what_step, const std::string &why,
             std::vector<Log> related)
      : std::runtime_error(why), step(std::move(what_step)),
        logs(std::move(related)) {}
};

// Runs f; any exception becomes a StepFailed naming the step and its logs.
template <typename F>
auto step(const std::string &what, const std::vector<Log> &logs, F &&f) {
  try {
    return f();
  } catch (const StepFailed &) {
    throw;
  } catch (const std::exception &e) {
    throw StepFailed(what, e.what(), logs);
  }
}

void show_log_end(const Log &log, size_t lines = 20) {
  std::string text;
  try {
    text = log.text();
  } catch (const std::exception &) {
    return; // a log that was never written
  }
  std::vector<std::string> all;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    all.push_back(line);
  if (all.empty())
    return;
  (void)std::fprintf(stderr, "--- end of %s:\n", log.name.c_str());
  for (size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size();
       ++i)
    (void)std::fprintf(stderr, "%s\n", all[i].c_str());
}

// --- What the agent received
// --------------------------------------------------

// One login's delivery as the agent recorded it, the PAC bytes it wrote, and
// those bytes decoded.
struct Delivery {
  AgentRecord record;
  Bytes pac;
  PacInfo info;
};

void show_delivery(const SambaDc &dc, const Delivery &d,
                   const std::string &sender) {
  const AgentRecord &r = d.record;
  std::vector<std::string> types;
  for (const uint32_t t : r.buffer_types)
    types.push_back(qrl_check::pac_buffer_name(t));
  show("What the agent received (delivery " + std::to_string(r.seq) +
       ", sent by " + sender + ", pid " + std::to_string(r.peer_pid) + ", " +
       user_name(r.peer_uid) + "):");
  show("  client     " + r.client);
  show("  authtime   " + utc(r.authtime));
  show("  endtime    " + utc(r.endtime));
  show("  PAC        " + std::to_string(r.pac_size) + " bytes, sha256 " +
       r.sha256.substr(0, 16) + "...");
  show("  buffers    " + join(types, ", "));

  const PacInfo &p = d.info;
  if (!p.has_logon_info) {
    show("  (the PAC holds no logon information)");
    return;
  }
  std::vector<std::string> sids = {p.user_sid};
  for (const PacGroupRid &g : p.groups)
    sids.push_back(g.sid);
  for (const PacSid &s : p.extra_sids)
    sids.push_back(s.sid);
  const std::map<std::string, std::string> names = lookup_sid_names(dc, sids);
  auto name_of = [&](const std::string &sid) {
    const auto it = names.find(sid);
    if (it != names.end())
      return it->second;
    const std::string known = well_known_sid(sid);
    return known.empty() ? std::string("(not in the directory)")
                         : "(well-known: " + known + ")";
  };

  show("Decoded from the PAC file the agent wrote (Samba's NDR decoder);");
  show("names looked up in the DC's directory by SID:");
  size_t width = p.user_sid.size();
  for (const PacGroupRid &g : p.groups)
    width = std::max(width, g.sid.size());
  for (const PacSid &s : p.extra_sids)
    width = std::max(width, s.sid.size());
  show("  " + padded("", 11) + padded("RID", 7) + padded("SID", width + 2) +
       "name");
  show("  " + padded("user", 11) + padded(std::to_string(p.user_rid), 7) +
       padded(p.user_sid, width + 2) + name_of(p.user_sid) +
       "  (the PAC's account name: " + p.logon_domain + "\\" + p.account_name +
       ")");
  bool first = true;
  for (const PacGroupRid &g : p.groups) {
    std::string label = first ? "groups" : "";
    first = false;
    std::string name = name_of(g.sid);
    if (g.rid == p.primary_group_rid)
      name += "  (primary group)";
    show("  " + padded(label, 11) + padded(std::to_string(g.rid), 7) +
         padded(g.sid, width + 2) + name);
  }
  first = true;
  for (const PacSid &s : p.extra_sids) {
    show("  " + padded(first ? "extra SIDs" : "", 11) + padded("", 7) +
         padded(s.sid, width + 2) + name_of(s.sid));
    first = false;
  }
}

// --- The demo
// ------------------------------------------------------------------

constexpr const char *kUser = "alice";
const std::vector<std::string> kGroups = {"Engineering", "VPN Users"};

// One of the services and how the user logs in to it.
struct Target {
  std::unique_ptr<Service> service;
  std::string name;    // "sshd"
  std::string spn;     // its Kerberos service, e.g. host/localhost
  std::string sender;  // the process that accepts and delivers
  std::string command; // the client command, as shown
};

class Demo {
public:
  int run();

private:
  void start_dc();
  void add_accounts();
  void start_agent();
  void start_services();
  void log_in(const Target &target);
  Delivery wait_for_delivery(size_t n, const std::string &login);
  void forged_login();
  CommandResult login(const Target &target, const std::string &what);
  Log agent_log() const {
    return {"the agent's output", [this] { return agent_->output(); }};
  }

  double start_ms_ = now_ms();
  std::unique_ptr<SambaDc> dc_;
  SambaUser user_;
  std::unique_ptr<Agent> agent_;
  std::unique_ptr<ServiceHost> host_;
  std::vector<Target> targets_;
  size_t deliveries_ = 0;
};

void Demo::start_dc() {
  section("A throwaway Active Directory domain: Samba AD DC, realm SAMBA.TEST");
  dc_ = step("provisioning and starting the Samba AD DC", {},
             [] { return std::make_unique<SambaDc>(); });
  show("provisioned in " + seconds(dc_->provision_ms()) +
       ", its KDC answering on 127.0.0.1:88 " + seconds(dc_->start_ms()) +
       " after the start");
  show("domain SID " + dc_->domain_sid());
}

void Demo::add_accounts() {
  section("A user in named groups, and a service account for the services");
  SambaUserSpec wanted;
  wanted.name = kUser;
  std::random_device random;
  wanted.password = "Demo-" + std::to_string(random()) + "-" +
                    std::to_string(random()) + "-Pw!";
  wanted.groups = kGroups;
  user_ = step("creating the user", {log_file(dc_->log())},
               [&] { return dc_->add_user(wanted); });
  std::vector<std::string> groups;
  for (const SambaGroup &g : user_.groups)
    groups.push_back("\"" + g.name + "\"");
  show("user " + user_.principal + " (" + user_.sid + "), member of " +
       join(groups, " and ") + " and Domain Users");
  step("creating the service account", {log_file(dc_->log())}, [&] {
    SambaServiceSpec svc;
    svc.spns = {"host/localhost", "HTTP/localhost"};
    dc_->add_service(svc);
  });
  show("service account qrlsvc: SPNs host/localhost and HTTP/localhost, AES "
       "keys exported to keytabs with samba-tool");
  step("kinit " + user_.principal, {log_file(dc_->log())},
       [&] { dc_->kinit(user_); });
  show("kinit " + user_.name + ": got a ticket-granting ticket from the DC");
}

void Demo::start_agent() {
  section("The stand-in directory agent");
  agent_ = std::make_unique<Agent>();
  step("starting the stand-in agent", {}, [&] {
    agent_->start({"--allow-user", "www-data"});
  });
  agent_->point_clients_here();
  show(first_line(agent_->output()));
  show("serves root (sshd's monitor) and www-data (Apache's worker); keeps "
       "the bytes of each PAC it receives (--pac-dir)");
}

void Demo::start_services() {
  section("OpenSSH's sshd and Apache with mod_auth_gssapi, on 127.0.0.1");
  host_ = step("preparing the services' host", {},
               [] { return std::make_unique<ServiceHost>(); });
  step("adding the local account " + user_.name, {},
       [&] { host_->add_user(user_.name, {user_.principal}); });
  show("local account " + user_.name + " for sshd, its ~/.k5login naming " +
       user_.principal);
  ServiceConfig config;
  config.keytab = dc_->keytab();
  config.agent_socket = agent_->socket_path();
  config.user = user_.name;
  config.krb5_config = dc_->krb5_config();
  for (const ServiceKind kind : {ServiceKind::sshd, ServiceKind::apache}) {
    Target t;
    t.name = kind == ServiceKind::sshd ? "sshd" : "Apache";
    t.spn = service_principal(kind);
    t.service = step("starting " + t.name, {},
                     [&] { return start_service(kind, *host_, config); });
    const std::string port = std::to_string(t.service->port());
    if (kind == ServiceKind::sshd) {
      t.sender = "sshd's privileged monitor";
      t.command = "ssh -o GSSAPIAuthentication=yes -p " + port + " " +
                  user_.name + "@localhost echo qrl-login-ok";
      show("sshd on port " + port + ": GSSAPIAuthentication yes, keys of " +
           t.spn + " in its keytab");
    } else {
      t.sender = "Apache's worker";
      t.command = "curl --negotiate -u : http://localhost:" + port + "/login";
      show("Apache on port " + port +
           ": /login needs AuthType GSSAPI, keys "
           "of " +
           t.spn + " in its keytab, workers run as www-data");
    }
    targets_.push_back(std::move(t));
  }
}

Delivery Demo::wait_for_delivery(size_t n, const std::string &login) {
  const std::vector<AgentRecord> records = agent_->wait_for_records(n);
  if (records.size() < n)
    throw std::runtime_error("the agent recorded no delivery for the " + login +
                             " login (it has " +
                             std::to_string(records.size()) + ")");
  Delivery d;
  d.record = records[n - 1];
  d.pac = agent_->received_pac(d.record.seq);
  if (d.pac.size() != d.record.pac_size)
    throw std::runtime_error(
        "the PAC file of delivery " + std::to_string(d.record.seq) + " holds " +
        std::to_string(d.pac.size()) + " bytes; the agent recorded " +
        std::to_string(d.record.pac_size));
  d.info = pac_info(d.pac);
  return d;
}

CommandResult Demo::login(const Target &target, const std::string &what) {
  const std::vector<Log> logs = {
      {target.name + "'s log", [&] { return target.service->log(); }},
      agent_log()};
  return step(what, logs, [&] {
    const ServiceLogin l = target.service->login();
    if (!l.ok)
      throw std::runtime_error(l.output);
    CommandResult r;
    r.status = 0;
    r.output = l.output;
    r.millis = l.millis;
    return r;
  });
}

void Demo::log_in(const Target &target) {
  section(user_.name + " logs in to " + target.name + ": " + target.command);
  const CommandResult r = login(target, "the " + target.name + " login");
  show("logged in (" + std::to_string(static_cast<int>(r.millis)) +
       " ms): " + first_line(r.output));
  ++deliveries_;
  const Delivery d =
      step("reading what the agent received", {agent_log()},
           [&] { return wait_for_delivery(deliveries_, target.name); });
  step("decoding the PAC and looking up its SIDs' names",
       {log_file(dc_->log())}, [&] { show_delivery(*dc_, d, target.sender); });
}

// What krb5_pac_verify says of pac with the service key from the keytab,
// for the client and authtime of the cached ticket; "" when it verifies.
std::string pac_verdict(krb5_context ctx, const SambaDc &dc,
                        const std::string &principal, const Bytes &pac) {
  const ServiceKey key(ctx, dc.keytab(), principal);
  const TicketContents t = cached_ticket(ctx, principal, dc.keytab());
  const krb5_error_code ret = verify_with_service_key(ctx, pac, t, key);
  if (ret == 0)
    return "";
  const char *msg = krb5_get_error_message(ctx, ret);
  std::string text = msg;
  krb5_free_error_message(ctx, msg);
  return text;
}

void Demo::forged_login() {
  section("Forged tickets: " + user_.name +
          "'s real service tickets, their "
          "PACs' server checksums made with another key");
  show("Each ticket in " + dc_->ccache() +
       " is decrypted with the service "
       "key, its PAC's");
  show("server checksum made anew with a random key (the KDC's checksum and "
       "every other");
  show("byte left as issued), encrypted again and stored back with the same "
       "session key:");
  qrl_test::Krb5 k;
  for (const Target &t : targets_) {
    const std::string principal = dc_->principal(t.spn);
    const ForgedCacheEntry f =
        step("forging the cached ticket for " + principal, {}, [&] {
          return forge_cached_ticket(k.ctx, principal, dc_->keytab());
        });
    const std::string verdict = step("checking the forged PAC", {}, [&] {
      return pac_verdict(k.ctx, *dc_, principal, f.forged_pac);
    });
    if (verdict.empty())
      throw StepFailed("forging the cached ticket for " + principal,
                       "its PAC still verifies with the service key", {});
    char cksum[64] = "";
    (void)krb5_cksumtype_to_string(f.server_checksum_type, cksum, sizeof cksum);
    show("  " + padded(principal, 28) + std::to_string(f.forged_pac.size()) +
         "-byte PAC, its server checksum (" + cksum + ") re-made");
    show("  " + padded("", 28) + "krb5_pac_verify with the service key: \"" +
         verdict + "\"");
  }

  const size_t before = agent_->records().size();
  for (const Target &t : targets_) {
    const CommandResult r =
        login(t, "the " + t.name + " login with the forged ticket");
    show(t.command.substr(0, t.command.find(' ')) + " to " + t.name +
         " with the forged ticket: logged in (" +
         std::to_string(static_cast<int>(r.millis)) +
         " ms): " + first_line(r.output));
  }
  // A delivery would be recorded just after the login returned.
  const size_t after = agent_->records_after(500).size();
  if (after != before)
    throw StepFailed("the logins with forged tickets",
                     "a forged PAC was delivered: the agent has " +
                         std::to_string(after) + " deliveries, " +
                         std::to_string(before) + " before them",
                     {agent_log()});
  show("The agent received nothing for them: still " + std::to_string(after) +
       (after == 1 ? " delivery" : " deliveries") + " in all.");
}

int Demo::run() {
  try {
    start_dc();
    add_accounts();
    start_agent();
    start_services();
    for (const Target &t : targets_)
      log_in(t);
    forged_login();
  } catch (const StepFailed &e) {
    (void)std::fprintf(stderr, "\ndemo: %s failed: %s\n", e.step.c_str(),
                       e.what());
    for (const Log &log : e.logs)
      show_log_end(log);
    return 1;
  }
  section("Done in " + seconds(now_ms() - start_ms_) +
          ": stopping the services, the agent and the DC, and removing their "
          "directories");
  return 0;
}

// A mount namespace of the demo's own with a fresh tmpfs on /tmp, entered
// before the plug-in namespace (which copies it): every temp dir of the demo
// is made there, so nothing reaches the host's /tmp, even when the demo is
// killed; the checkout and its build stay visible where they are. "" on
// success, otherwise why not.
std::string enter_private_tmp() {
  if (unshare(CLONE_NEWNS) != 0)
    return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("cannot make / private: ") + std::strerror(errno);
  // A checkout (and build) under /tmp is bound back at its own path.
  std::string why = mount_tmpfs_keeping_tree("/tmp", "mode=1777");
  if (!why.empty())
    return why;
  setenv("TMPDIR", "/tmp", 1);
  return "";
}

} // namespace
} // namespace qrl_e2e

int main(int argc, char **argv) {
  if (argc > 1) {
    const bool help =
        std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0;
    (void)std::fprintf(help ? stdout : stderr,
                       "usage: qrl_demo   (as root)\n"
                       "  Logs a user of a throwaway Samba AD domain in to "
                       "sshd and Apache and shows\n"
                       "  what the directory agent received, inside private "
                       "namespaces.\n");
    return help ? 0 : 2;
  }
  if (geteuid() != 0) {
    (void)std::fprintf(
        stderr, "demo: not root: the demo needs private mount, network and "
                "PID namespaces\nto put qrl_pac.so into the Kerberos "
                "library's plug-in directory without\ntouching the host; run "
                "it with sudo\n");
    return 1;
  }
  std::string why = qrl_e2e::enter_private_tmp();
  qrl_e2e::PluginSetup setup;
  setup.private_network = true;
  setup.private_pids = true;
  if (why.empty())
    why = qrl_e2e::enter_plugin_namespace(setup);
  if (!why.empty()) {
    (void)std::fprintf(
        stderr, "demo: cannot enter the private namespaces: %s\n", why.c_str());
    return 1;
  }
  std::printf("qrl_pac demo: logins to sshd and Apache against an Active "
              "Directory domain,\nwith qrl_pac.so loaded by the Kerberos "
              "library, and the PACs it delivers\n");
  qrl_e2e::section("Private namespaces: the Kerberos library's plug-in "
                   "directory gains qrl_pac.so");
  qrl_e2e::show(qrl_e2e::host_plugin_dir() +
                "/authdata/qrl_pac.so, and the "
                "stand-in libkvex.so.0 in " +
                qrl_e2e::kvex_runpath_dir());
  qrl_e2e::show("The host's directories stay as they were: /tmp is a tmpfs "
                "of the demo's own,");
  qrl_e2e::show("the network is loopback only, and everything runs in a PID "
                "namespace of its own.");
  int rc = 1;
  try {
    qrl_e2e::Demo demo;
    rc = demo.run();
  } catch (const std::exception &e) {
    (void)std::fprintf(stderr, "\ndemo: %s\n", e.what());
    rc = 1;
  }
  // Every part of the demo has been stopped and its directory removed.
  if (rc == 0)
    qrl_e2e::show("all stopped and removed; the private /tmp and the "
                  "namespaces end with the demo");
  else
    (void)std::fprintf(stderr, "demo: stopped; everything it started is "
                               "stopped and its directories removed\n");
  return rc;
}
