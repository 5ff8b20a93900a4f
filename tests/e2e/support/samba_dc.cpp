// A throwaway Samba AD DC on loopback, and Samba's own PAC decoder.
#include "samba_dc.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace fs = std::filesystem;
using nlohmann::json;

namespace qrl_e2e {

namespace {

// Debian's interpreter: the one that has python3-samba (a python3 earlier in
// PATH may not).
constexpr const char *kPython = "/usr/bin/python3";
// The KDC's port: Samba 4.17 has no setting for it.
constexpr int kKdcPort = 88;

// A password that meets AD's complexity rules, different on every call.
std::string random_password() {
  std::ifstream urandom("/dev/urandom", std::ios::binary);
  Bytes bytes(12);
  urandom.read(reinterpret_cast<char *>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  // A short read also leaves the stream failed, so a partly filled buffer never becomes a
  // password.
  if (!urandom)
    throw std::runtime_error("cannot read /dev/urandom for a password");
  // The fixed ends supply upper and lower case, a digit and punctuation whatever the random bytes
  // are, so the complexity rules do not depend on chance.
  return "Qrl-" + hex(bytes) + "-Pw9";
}

SambaGroup group_from(const json &j) {
  SambaGroup g;
  g.name = j.at("name").get<std::string>();
  g.sid = j.at("sid").get<std::string>();
  g.rid = j.at("rid").get<uint32_t>();
  return g;
}

// A missing key and a JSON null both give an empty string, so callers cannot tell them apart. A
// value of another type still throws.
std::string str_or_empty(const json &j, const char *key) {
  const auto it = j.find(key);
  return it == j.end() || it->is_null() ? "" : it->get<std::string>();
}

} // namespace

SambaDc::SambaDc(SambaDcOptions options) : options_(std::move(options)) {
  // Checked before anything is changed, so this throw leaves nothing to undo. The fixed port also
  // means that one network namespace can hold only one running DC.
  if (!in_private_network())
    throw std::runtime_error(
        "a Samba DC needs a private loopback network (its KDC binds port 88 "
        "of 127.0.0.1): call enter_plugin_namespace with private_network "
        "first");
  // The DC's files (about 35 MB) on a tmpfs of this mount namespace: they
  // vanish with it even if this process is killed before it can remove them.
  if (mount("tmpfs", dir().c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
            "mode=0700") != 0)
    throw std::runtime_error("cannot mount a tmpfs on " + dir() + ": " +
                             std::strerror(errno));
  // KRB5_KDC_PROFILE is a krb5kdc setting; unset so that nothing reads a
  // realm's kdc.conf left in the environment.
  const std::pair<const char *, std::optional<std::string>> env[] = {
      {"KRB5_CONFIG", krb5_config()}, {"KRB5_KDC_PROFILE", std::nullopt},
      {"KRB5CCNAME", ccache()},       {"KRB5_KTNAME", "FILE:" + keytab()},
      {"KRB5RCACHETYPE", "none"},
  };
  for (const auto &[name, value] : env)
    env_.set(name, value);
  // provision must come before start and admin, because both are given the smb.conf that it
  // creates. The krb5.conf is written first, as KRB5_CONFIG already points to it.
  try {
    write_krb5_conf();
    provision();
    start();
    domain_sid_ =
        json::parse(admin("domain-sid", "{}")).at("sid").get<std::string>();
  } catch (...) {
    // A throwing constructor gets no destructor call, so the same steps are repeated here before
    // the error goes on.
    samba_.stop();
    env_.restore();
    umount2(dir().c_str(), MNT_DETACH);
    throw;
  }
}

// Samba is stopped first because its files live on the tmpfs. MNT_DETACH takes the mount away at
// once even if something still holds a file open, where a plain unmount would fail as busy.
SambaDc::~SambaDc() {
  samba_.stop();
  env_.restore();
  umount2(dir().c_str(), MNT_DETACH);
}

std::string SambaDc::krb5_config() const { return dir() + "/krb5.conf"; }
std::string SambaDc::ccache() const { return "FILE:" + dir() + "/user.cc"; }
std::string SambaDc::keytab() const { return dir() + "/service.keytab"; }
// This follows from the --targetdir given in provision: samba-tool puts the new configuration
// under etc there. Changing one means changing the other.
std::string SambaDc::smb_conf() const { return dir() + "/etc/smb.conf"; }
std::string SambaDc::log() const { return dir() + "/samba.out"; }

std::string SambaDc::principal(const std::string &spn) const {
  return spn + "@" + options_.realm;
}

// The address has no port, so clients use the default 88, the same as kKdcPort.
void SambaDc::write_krb5_conf() const {
  write_file(krb5_config(), client_krb5_conf(options_.realm, "127.0.0.1"));
}

void SambaDc::provision() {
  const std::string &d = dir();
  // Provisioning starts from the configuration it is given: without one of
  // its own it would take over the host's /etc/samba/smb.conf.
  write_file(d + "/provision.conf",
             "[global]\n\tworkgroup = " + options_.domain + "\n");
  // Made ahead of provisioning because the pid and socket settings below point into it.
  fs::create_directories(d + "/run");
  // Every place Samba would write outside its target dir, and only what the
  // KDC needs: on a loopback-only network Samba binds nothing unless its
  // interfaces are named.
  const std::vector<std::string> settings = {
      "interfaces=127.0.0.1/8",
      "bind interfaces only=yes",
      "server services=kdc",
      "pid directory=" + d + "/run",
      "ncalrpc dir=" + d + "/run/ncalrpc",
      "winbindd socket directory=" + d + "/run/winbindd",
      "ntp signd socket directory=" + d + "/run/ntp_signd",
      "log file=" + d + "/log/samba.log",
  };
  std::vector<std::string> argv = {"samba-tool",
                                   "domain",
                                   "provision",
                                   "--configfile=" + d + "/provision.conf",
                                   "--targetdir=" + d,
                                   "--realm=" + options_.realm,
                                   "--domain=" + options_.domain,
                                   "--host-name=qrldc",
                                   "--server-role=dc",
                                   "--dns-backend=NONE",
                                   "--use-rfc2307",
                                   "--adminpass=" + options_.admin_password};
  // start passes no options of its own, only smb.conf, so these settings have to reach the server
  // through the configuration that provisioning writes.
  std::vector<std::string> all_settings = settings;
  // An empty level adds neither the argument nor the setting and leaves the choice to Samba.
  if (!options_.functional_level.empty()) {
    // Samba 4.19 and later refuse the level unless smb.conf allows it too.
    argv.push_back("--function-level=" + options_.functional_level);
    all_settings.push_back("ad dc functional level=" +
                           options_.functional_level);
  }
  for (const auto &s : all_settings)
    argv.push_back("--option=" + s);
  const CommandResult r = run_command(argv, "", 120000);
  provision_ms_ = r.millis;
  if (!r.ok())
    throw std::runtime_error(
        "samba-tool domain provision failed (are samba, samba-ad-dc, "
        "samba-ad-provision and python3-samba installed? ./run install-deps "
        "installs them): " +
        r.describe(argv));
}

// Returns once the KDC answers on both TCP and UDP, and throws if samba exits or 30 seconds pass.
// Both errors carry samba's own output, since the cause is usually found only there.
void SambaDc::start() {
  const double begin = now_ms();
  // -F keeps samba in the foreground, so that running and stop act on the server itself.
  // --debug-stdout sends its messages to the file that log names, which the errors here and in
  // kinit read back.
  samba_ = Process(
      {"samba", "-F", "--debug-stdout", "-M", "single", "-s", smb_conf()},
      log());
  const double deadline = begin + 30000;
  while (now_ms() < deadline) {
    if (!samba_.running())
      throw std::runtime_error("samba exited while starting; its output:\n" +
                               read_file(log()));
    // The wait is cut into 50 ms pieces so that the loop soon notices a samba that has exited. One
    // long wait would hide that until the deadline.
    if (wait_for_listener(kKdcPort, true, 50)) {
      start_ms_ = now_ms() - begin;
      return;
    }
  }
  throw std::runtime_error(
      "samba's KDC did not listen on 127.0.0.1:88 within 30 s; its output:\n" +
      read_file(log()));
}

// Returns the userAccountControl value that the admin script reports after the change, not one
// worked out here from set and clear.
uint32_t SambaDc::set_account_flags(const std::string &name, uint32_t set,
                                    uint32_t clear) {
  const json request = {{"name", name}, {"set", set}, {"clear", clear}};
  return json::parse(admin("account-flags", request.dump()))
      .at("userAccountControl")
      .get<uint32_t>();
}

// The request travels on standard input and not in argv. argv is what describe is given for the
// error message, so passwords in a request stay out of the command line.
std::string SambaDc::admin(const std::string &command,
                           const std::string &input) {
  const std::vector<std::string> argv = {kPython, QRL_E2E_SAMBA_ADMIN,
                                         smb_conf(), command};
  const CommandResult r = run_command(argv, input, 60000);
  if (!r.ok())
    throw std::runtime_error("cannot change the Samba DC's directory: " +
                             r.describe(argv));
  return r.output;
}

// The SID, RID and groups come from the script's reply, as the directory assigns them. Name and
// password are kept from the request, so that the result can be handed straight to kinit.
SambaUser SambaDc::add_user(const SambaUserSpec &wanted) {
  const json request = {{"name", wanted.name},
                        {"password", wanted.password},
                        {"groups", wanted.groups},
                        {"attributes", wanted.attributes}};
  const json j = json::parse(admin("add-user", request.dump()));
  SambaUser u;
  u.name = wanted.name;
  u.password = wanted.password;
  u.principal = principal(wanted.name);
  u.sid = j.at("sid").get<std::string>();
  u.rid = j.at("rid").get<uint32_t>();
  u.primary_group = group_from(j.at("primary_group"));
  for (const json &g : j.at("groups"))
    u.groups.push_back(group_from(g));
  // The record is stored under the plain name for later lookup with user; storing the same name
  // again would replace it.
  users_[u.name] = u;
  return u;
}

// Knows only accounts made with add_user on this object. Others that exist in the directory, such
// as the built-in Administrator, throw.
const SambaUser &SambaDc::user(const std::string &name) const {
  const auto it = users_.find(name);
  if (it == users_.end())
    throw std::runtime_error("no user " + name + " was created in the DC");
  return it->second;
}

// With an empty password the account gets a random one that is neither stored nor returned, so the
// exported keytab is then the caller's way to the service's key.
void SambaDc::add_service(const SambaServiceSpec &wanted,
                          const KeytabFile &keytab) {
  const json request = {{"name", wanted.name},
                        {"password", wanted.password.empty() ? random_password()
                                                             : wanted.password},
                        {"spns", wanted.spns},
                        {"enctypes", wanted.supported_enctypes}};
  admin("add-service", request.dump());
  // A copy, so that the default path can be filled in while the caller's owner, group and mode
  // still apply.
  KeytabFile target = keytab;
  if (target.path.empty())
    target.path = this->keytab();
  // Each name is exported separately, and --principal limits the export to it, which keeps the
  // keys of other accounts out of the file. Without any SPNs no keytab is written.
  for (const auto &spn : wanted.spns)
    export_keytab(spn, target);
}

void SambaDc::export_keytab(const std::string &spn,
                            const KeytabFile &keytab) const {
  samba_tool({"domain", "exportkeytab", keytab.path, "--principal=" + spn});
  // The export creates the file as the current user, so ownership and mode are set afterwards, to
  // let a service under another account read it. This runs again after every SPN.
  if (chown(keytab.path.c_str(), keytab.owner, keytab.group) != 0 ||
      chmod(keytab.path.c_str(), keytab.mode) != 0)
    throw std::runtime_error("cannot set the owner and mode of keytab " +
                             keytab.path + ": " + std::strerror(errno));
}

// -H names the database file itself, so the change needs no LDAP server. There is none here:
// provision enables only the kdc service.
void SambaDc::add_claim_type(const std::string &attribute) {
  samba_tool({"domain", "claim", "claim-type", "create", "-H",
              dir() + "/private/sam.ldb", "--attribute=" + attribute,
              "--class=user", "--enable"});
}

std::string SambaDc::samba_tool(const std::vector<std::string> &args) const {
  std::vector<std::string> argv = {"samba-tool"};
  argv.insert(argv.end(), args.begin(), args.end());
  // Added for every call, so that samba-tool works on this DC and not on the host's own smb.conf.
  // Callers leave it out of args.
  argv.push_back("--configfile=" + smb_conf());
  const CommandResult r = run_command(argv, "", 60000);
  if (!r.ok())
    throw std::runtime_error("samba-tool failed: " + r.describe(argv));
  return r.output;
}

namespace {

// Runs kinit (argv) against dc with ccache, password on its stdin.
void run_kinit(const SambaDc &dc, const std::vector<std::string> &argv,
               const std::string &input, const std::string &ccache) {
  std::vector<std::string> env;
  if (!ccache.empty())
    env.push_back("KRB5CCNAME=" + ccache);
  const CommandResult r = run_command(argv, input, 30000, env);
  if (!r.ok())
    throw std::runtime_error(
        "kinit failed against the Samba DC: " + r.describe(argv) +
        "\nsamba's output:\n" + read_file(dc.log()));
}

} // namespace

void SambaDc::kinit(const std::string &name, const std::string &password,
                    const std::string &ccache, bool forwardable) const {
  std::vector<std::string> argv = {"kinit"};
  if (forwardable)
    argv.emplace_back("-f");
  argv.push_back(name);
  run_kinit(*this, argv, password + "\n", ccache);
}

void SambaDc::kinit(const SambaUser &user, const std::string &ccache,
                    bool forwardable) const {
  kinit(user.name, user.password, ccache, forwardable);
}

void SambaDc::kinit_keytab(const std::string &principal,
                           const std::string &keytab,
                           const std::string &ccache) const {
  run_kinit(*this, {"kinit", "-f", "-k", "-t", keytab, principal}, "", ccache);
}

void SambaDc::allow_delegation(const std::string &name,
                               const std::string &spn) const {
  samba_tool({"delegation", "for-any-protocol", name, "on"});
  samba_tool({"delegation", "add-service", name, spn});
}

// --- PACs decoded by Samba ---------------------------------------------------

std::string pac_info_script() { return QRL_E2E_PAC_INFO; }

// All PACs are decoded in one run of the script, and result i belongs to pacs[i]. An empty list
// returns early without starting Python.
std::vector<PacInfo> pac_info(const std::vector<Bytes> &pacs) {
  if (pacs.empty())
    return {};
  TempDir dir("qrl-pacinfo");
  std::vector<std::string> argv = {kPython, pac_info_script()};
  for (size_t i = 0; i < pacs.size(); ++i) {
    const std::string path = dir / ("pac" + std::to_string(i));
    // Built from iterators, because a PAC is binary and a C string would end at its first zero
    // byte.
    write_file(path, std::string(pacs[i].begin(), pacs[i].end()));
    argv.push_back(path);
  }
  const CommandResult r = run_command(argv, "", 60000);
  if (!r.ok())
    throw std::runtime_error("Samba's decoder could not read the PAC: " +
                             r.describe(argv));
  const json all = json::parse(r.output);
  std::vector<PacInfo> out;
  for (const json &j : all) {
    PacInfo p;
    p.size = j.at("size").get<size_t>();
    p.buffer_types = j.at("buffer_types").get<std::vector<uint32_t>>();
    for (const json &b : j.at("buffers"))
      p.buffers.emplace_back(b.at("type").get<uint32_t>(),
                             b.at("size").get<uint32_t>());
    // Null leaves client_claims unset, while an empty list sets it to an empty vector, so a PAC
    // without claims data differs from one whose claims data lists nothing.
    if (const json &c = j.at("client_claims"); !c.is_null()) {
      p.client_claims.emplace();
      for (const json &claim : c)
        p.client_claims->push_back(
            {claim.at("source_type").get<uint32_t>(),
             claim.at("id").get<std::string>(),
             claim.at("type").get<uint32_t>(),
             claim.at("values").get<std::vector<std::string>>()});
    }
    // The key itself must be present, as at throws otherwise; null is how the script says that the
    // PAC has no such buffer. Inside it the names may be missing, but the RIDs must be there.
    if (const json &l = j.at("logon_info"); !l.is_null()) {
      p.has_logon_info = true;
      p.account_name = str_or_empty(l, "account_name");
      p.logon_domain = str_or_empty(l, "logon_domain");
      p.domain_sid = str_or_empty(l, "domain_sid");
      p.user_rid = l.at("user_rid").get<uint32_t>();
      p.user_sid = str_or_empty(l, "user_sid");
      p.primary_group_rid = l.at("primary_group_rid").get<uint32_t>();
      for (const json &g : l.at("groups"))
        p.groups.push_back({g.at("rid").get<uint32_t>(),
                            g.at("sid").get<std::string>(),
                            g.at("attributes").get<uint32_t>()});
      for (const json &s : l.at("extra_sids"))
        p.extra_sids.push_back({s.at("sid").get<std::string>(),
                                s.at("attributes").get<uint32_t>()});
    }
    if (const json &u = j.at("upn_dns_info"); !u.is_null()) {
      p.has_upn_dns_info = true;
      p.upn = str_or_empty(u, "upn");
      p.dns_domain = str_or_empty(u, "dns_domain");
    }
    if (const json &c = j.at("client_info"); !c.is_null()) {
      p.has_client_info = true;
      p.client_name = str_or_empty(c, "name");
      p.client_time = c.at("time").get<int64_t>();
    }
    out.push_back(std::move(p));
  }
  // Callers match results to PACs by position, so a reply with too few or too many entries is
  // refused as a whole.
  if (out.size() != pacs.size())
    throw std::runtime_error("Samba's decoder described " +
                             std::to_string(out.size()) + " PACs of " +
                             std::to_string(pacs.size()));
  return out;
}

PacInfo pac_info(const Bytes &pac) {
  // at(0) cannot fail here: the vector form returns exactly one entry for one PAC or throws.
  return pac_info(std::vector<Bytes>{pac}).at(0);
}

} // namespace qrl_e2e
