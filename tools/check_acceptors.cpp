// The acceptors check: which programs on this host accept Kerberos tickets,
// and so load the module, and as which user each one's deliveries reach the
// agent. Found only from what root controls: the processes of system
// services (check_units.h: a systemd unit's cgroup, or a tree under a master
// init started), their units' files and command lines, and configuration
// files for which the trust rule holds; a process a user starts, under any
// name, adds, removes or changes nothing here. Each program found is one line;
// without
// --as, each user found is then checked by the agent-session check as --as
// USER would be. With --as, the users given are the ones checked, and these
// lines say which users the host's programs would need.
//
// The files read here are only read: as text, regular files only, at most
// 1 MiB each; nothing found is run or loaded.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <nss.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <glob.h>
#include <map>
#include <optional>
#include <sstream>

#include "check_child.h"
#include "check_report.h"
#include "check_units.h"
#include "checks.h"

namespace qrl_check {
namespace {

constexpr const char *kCheck = "acceptors";
constexpr const char *kOne = "acceptor";

// The configuration files the finder now running did not believe (the
// trust rule does not hold for them), "FILE ...: why".
std::vector<std::string> distrusted_now;

// A configuration file's text, only when root's alone.
std::optional<std::string> text_of(const std::string &path) {
  return trusted_config(path, &distrusted_now);
}

// The paths that pattern matches, sorted.
std::vector<std::string> matching(const std::string &pattern) {
  glob_t g{};
  std::vector<std::string> paths;
  if (glob(pattern.c_str(), 0, nullptr, &g) == 0)
    for (size_t i = 0; i < g.gl_pathc; ++i)
      paths.emplace_back(g.gl_pathv[i]);
  globfree(&g);
  return paths;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string trim(const std::string &s) {
  const size_t a = s.find_first_not_of(" \t\r\"'");
  const size_t b = s.find_last_not_of(" \t\r\"';");
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// The lines of text without comments (from # on) and blank lines.
std::vector<std::string> config_lines(const std::string &text) {
  std::vector<std::string> out;
  for (std::string l : lines_of(text)) {
    const size_t hash = l.find('#');
    if (hash != std::string::npos)
      l.resize(hash);
    if (!trim(l).empty())
      out.push_back(l);
  }
  return out;
}

// "key = value" (or "key value" when sep is ' '): the value of key's last
// line in the files, or "".
std::string setting(const std::vector<std::string> &files,
                    const std::string &key, char sep = '=') {
  std::string value;
  for (const auto &f : files) {
    const auto text = text_of(f);
    if (!text)
      continue;
    for (const auto &l : config_lines(*text)) {
      const std::string t = trim(l);
      if (lower(t.substr(0, key.size())) != lower(key) ||
          t.size() == key.size())
        continue;
      std::string rest = t.substr(key.size());
      const size_t start = rest.find_first_not_of(" \t");
      if (start == std::string::npos)
        continue;
      if (sep == '=') {
        if (rest[start] != '=')
          continue;
        rest = rest.substr(start + 1);
      } else if (start == 0) {
        continue; // a longer key
      }
      value = trim(rest);
    }
  }
  return value;
}

// The first file of files with a line that holds word, or "".
std::string file_mentioning(const std::vector<std::string> &files,
                            const std::string &word) {
  for (const auto &f : files) {
    const auto text = text_of(f);
    if (!text)
      continue;
    for (const auto &l : config_lines(*text))
      if (lower(l).find(lower(word)) != std::string::npos)
        return f;
  }
  return "";
}

std::string or_default(const std::string &value, const std::string &fallback) {
  return value.empty() ? fallback : value;
}

bool in(const std::vector<std::string> &names, const std::string &n) {
  return std::find(names.begin(), names.end(), n) != names.end();
}

std::optional<uid_t> uid_of(const std::string &name) {
  if (name.empty())
    return std::nullopt;
  const passwd *pw = getpwnam(name.c_str());
  return pw != nullptr ? std::optional<uid_t>(pw->pw_uid) : std::nullopt;
}

std::string dir_of(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// A directory (slapd's cn=config) counts when the trust rule holds for it.
bool trusted_dir(const std::string &path) {
  const Walk w = walk_path(path);
  if (!w.problem.empty())
    distrusted_now.push_back(untrusted_because(w));
  return w.exists && w.problem.empty() && S_ISDIR(w.st.st_mode);
}

// A program as a system service runs it: the names of its master's
// executable (the process whose command line and unit say which
// configuration it uses) and of every process of it.
struct ServiceShape {
  const char *program;
  std::vector<std::string> masters;
  std::vector<std::string> binaries;
};

// A service's running processes.
struct Running {
  std::vector<const SystemProcess *> masters;
  std::vector<const SystemProcess *> procs;
  std::vector<std::string> groups; // units, or masters' trees
  std::vector<UnitFile> units;     // of the groups that are units
  bool up() const { return !masters.empty(); }
  std::string where() const { return join(groups); }
};

// The masters: processes of a system service that run one of
// shape.masters (the top of their tree, without systemd), as root, as
// their unit's User= or as the configured user; and every process of
// their units or trees that runs one of shape.binaries.
Running running_of(const std::vector<SystemProcess> &procs,
                   const ServiceShape &shape,
                   const std::string &configured_user) {
  Running r;
  std::map<std::string, UnitFile> units;
  const auto configured = uid_of(configured_user);
  for (const SystemProcess &p : procs) {
    if (!in(shape.masters, p.exe_name) || (p.master != 0 && p.master != p.pid))
      continue;
    bool ok = p.all_root || (configured && p.uid == *configured);
    if (!p.unit.empty()) {
      auto it = units.find(p.unit);
      if (it == units.end()) {
        it = units.emplace(p.unit, unit_file(p.unit)).first;
        distrusted_now.insert(distrusted_now.end(),
                              it->second.distrusted.begin(),
                              it->second.distrusted.end());
      }
      const auto unit_uid = uid_of(it->second.user);
      if (unit_uid && p.uid == *unit_uid)
        ok = true;
    }
    if (!ok)
      continue;
    r.masters.push_back(&p);
    if (in(r.groups, p.group))
      continue;
    r.groups.push_back(p.group);
    if (!p.unit.empty())
      r.units.push_back(units[p.unit]);
  }
  for (const SystemProcess &p : procs)
    if (in(shape.binaries, p.exe_name) && in(r.groups, p.group))
      r.procs.push_back(&p);
  return r;
}

// The value of one of options on a master's command line, else in its
// unit's ExecStart=, or "".
std::string configured_option(const Running &r,
                              const std::vector<std::string> &options) {
  for (const SystemProcess *m : r.masters)
    for (const auto &o : options)
      if (std::string v = option_value(m->argv, o); !v.empty())
        return v;
  for (const UnitFile &u : r.units)
    for (const auto &o : options)
      if (std::string v = option_value(u.exec_start, o); !v.empty())
        return v;
  return "";
}

// The unit's User= of the first of r's units that has one, or "".
std::string unit_user(const Running &r) {
  for (const UnitFile &u : r.units)
    if (!u.user.empty())
      return u.user;
  return "";
}

// One program that accepts tickets here.
struct Found {
  std::string program;
  std::string how;  // what shows that it accepts tickets
  std::string user; // whose deliveries; "" for none
  std::string advice;
  bool delivers = true;
  // How the line names the user; "" for "delivers as USER".
  std::string user_phrase;
  // Checked with the user's primary group only, as SSSD's krb5_child runs.
  bool primary_group_only = false;
  // Other users the service's running processes run as, checked too.
  std::vector<std::string> also;
  std::vector<std::string> distrusted;
  // A session with only this group (and a uid of no local user), as
  // krb5_child runs for a domain user SSSD does not list.
  std::optional<gid_t> group_only;
  std::string group_name;
  std::vector<std::string> groups; // the units or trees it runs in
};

// Found for a configured and perhaps running service: ", running (WHERE)"
// and the users its processes run as other than user and root.
Found found(const char *program, const std::string &how,
            const std::string &user, const Running &r) {
  Found f;
  f.program = program;
  f.how = how + (r.up() ? ", running (" + r.where() + ")" : "");
  f.user = user;
  f.groups = r.groups;
  for (const SystemProcess *p : r.procs) {
    const std::string name = user_name_of(p->uid);
    if (p->uid != 0 && name != user && !in(f.also, name))
      f.also.push_back(name);
  }
  return f;
}

void find_sshd(const std::vector<SystemProcess> &procs,
               std::vector<Found> *out) {
  std::vector<std::string> files = matching("/etc/ssh/sshd_config.d/*.conf");
  files.insert(files.begin(), "/etc/ssh/sshd_config");
  // sshd takes a keyword's first value.
  std::string gssapi;
  for (const auto &f : files) {
    const std::string v = setting({f}, "GSSAPIAuthentication", ' ');
    if (!v.empty() && gssapi.empty())
      gssapi = lower(v);
  }
  if (gssapi != "yes")
    return;
  const Running r = running_of(procs, {"OpenSSH sshd", {"sshd"}, {}}, "");
  out->push_back(found("OpenSSH sshd", "GSSAPIAuthentication yes", "root", r));
  out->back().how += "; the per-connection privileged process accepts";
}

void find_apache(const std::vector<SystemProcess> &procs,
                 std::vector<Found> *out) {
  std::string module;
  for (const char *m : {"auth_gssapi", "auth_kerb"})
    if (text_of(std::string("/etc/apache2/mods-enabled/") + m + ".load"))
      module = std::string("mod_") + m;
  if (module.empty())
    return;
  const std::string user = or_default(
      setting({"/etc/apache2/envvars"}, "export APACHE_RUN_USER"), "www-data");
  const Running r = running_of(
      procs, {"Apache", {"apache2", "httpd"}, {"apache2", "httpd"}}, user);
  out->push_back(found("Apache",
                       module + " enabled (" + user +
                           " from APACHE_RUN_USER); the worker serving the "
                           "request accepts",
                       user, r));
}

void find_postgres(const std::vector<SystemProcess> &procs,
                   std::vector<Found> *out) {
  const ServiceShape shape{"PostgreSQL", {"postgres"}, {"postgres"}};
  const Running first = running_of(procs, shape, "");
  std::vector<std::string> confs =
      matching("/etc/postgresql/*/*/postgresql.conf");
  std::vector<std::string> data_dirs;
  const auto from_command = [&](const std::vector<std::string> &argv) {
    if (const std::string d = option_value(argv, "-D"); !d.empty())
      data_dirs.push_back(d);
    for (size_t i = 1; i + 1 < argv.size(); ++i)
      if (argv[i] == "-c" && argv[i + 1].rfind("config_file=", 0) == 0)
        confs.push_back(argv[i + 1].substr(12));
    if (const std::string c = option_value(argv, "--config-file"); !c.empty())
      confs.push_back(c);
  };
  for (const SystemProcess *m : first.masters)
    from_command(m->argv);
  for (const UnitFile &u : first.units)
    from_command(u.exec_start);
  std::vector<std::string> hbas = matching("/etc/postgresql/*/*/pg_hba.conf");
  for (const auto &c : confs) {
    if (const std::string d = setting({c}, "data_directory"); !d.empty())
      data_dirs.push_back(d);
    hbas.push_back(
        or_default(setting({c}, "hba_file"), dir_of(c) + "/pg_hba.conf"));
  }
  // The data directory is the server user's; a pg_hba.conf there counts
  // only if root's (said when it is not).
  for (const auto &d : data_dirs) {
    struct stat st {};
    if (lstat((d + "/pg_hba.conf").c_str(), &st) == 0)
      hbas.push_back(d + "/pg_hba.conf");
  }
  std::string hba;
  for (const auto &f : hbas) {
    const auto text = text_of(f);
    for (const auto &l : config_lines(text.value_or(""))) {
      std::istringstream fields(l);
      for (std::string w; fields >> w;)
        if (w == "gss" && hba.empty())
          hba = f;
    }
  }
  if (hba.empty())
    return;
  // Whoever owns the data directory is who the server runs as.
  std::string user = unit_user(first);
  std::string source = user.empty() ? "" : " (the unit's User=)";
  for (const auto &d : data_dirs) {
    struct stat st {};
    if (user.empty() && lstat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      user = user_name_of(st.st_uid);
      source = " (the owner of its data directory " + d + ")";
    }
  }
  user = or_default(user, "postgres");
  const Running r = running_of(procs, shape, user);
  out->push_back(found("PostgreSQL",
                       "gss in " + hba +
                           "; the backend of each connection accepts" + source,
                       user, r));
}

// The file and the files its "INCLUDE PATTERN" lines name (relative to its
// directory), patterns quoted or not.
std::vector<std::string> with_includes(const std::string &file,
                                       const std::vector<std::string> &words) {
  std::vector<std::string> files = {file};
  const auto text = text_of(file);
  for (const auto &l : config_lines(text.value_or(""))) {
    std::istringstream line(l);
    std::string word, pattern;
    line >> word >> pattern;
    if (!in(words, word) || pattern.empty())
      continue;
    pattern = trim(pattern);
    if (pattern.front() != '/')
      pattern.insert(0, dir_of(file) + "/");
    for (const auto &f : matching(pattern))
      files.push_back(f);
  }
  return files;
}

void find_dovecot(const std::vector<SystemProcess> &procs,
                  std::vector<Found> *out) {
  const ServiceShape shape{"Dovecot", {"dovecot"}, {"dovecot", "auth"}};
  const Running first = running_of(procs, shape, "");
  const std::string conf = configured_option(first, {"-c"});
  std::vector<std::string> files;
  if (conf.empty()) {
    files = matching("/etc/dovecot/conf.d/*.conf");
    files.insert(files.begin(), "/etc/dovecot/dovecot.conf");
  } else {
    files = with_includes(conf, {"!include", "!include_try"});
  }
  const std::string mechanisms = setting(files, "auth_mechanisms");
  if (lower(mechanisms).find("gssapi") == std::string::npos)
    return;
  const std::string user =
      or_default(setting(files, "default_internal_user"), "dovecot");
  out->push_back(found("Dovecot",
                       "auth_mechanisms = " + mechanisms + " (" +
                           (conf.empty() ? files[0] : conf) +
                           "); its auth process (dovecot/auth) accepts",
                       user, running_of(procs, shape, user)));
}

void find_squid(const std::vector<SystemProcess> &procs,
                std::vector<Found> *out) {
  const ServiceShape shape{
      "Squid", {"squid"}, {"squid", "negotiate_kerberos_auth"}};
  const Running first = running_of(procs, shape, "");
  const std::string conf =
      or_default(configured_option(first, {"-f"}), "/etc/squid/squid.conf");
  std::string helper;
  for (const auto &l : config_lines(text_of(conf).value_or(""))) {
    std::istringstream words(l);
    std::string a, b, c, program;
    words >> a >> b >> c >> program;
    if (a == "auth_param" && b == "negotiate" && c == "program")
      helper = base_name(program);
  }
  if (helper.empty())
    return;
  const std::string user =
      or_default(setting({conf}, "cache_effective_user", ' '), "proxy");
  out->push_back(found("Squid",
                       "Negotiate helper " + helper + " (" + conf +
                           "); each helper process accepts",
                       user, running_of(procs, shape, user)));
}

void find_lighttpd(const std::vector<SystemProcess> &procs,
                   std::vector<Found> *out) {
  const ServiceShape shape{"lighttpd", {"lighttpd"}, {"lighttpd"}};
  const Running first = running_of(procs, shape, "");
  const std::string conf = configured_option(first, {"-f"});
  std::vector<std::string> files;
  if (conf.empty()) {
    files = matching("/etc/lighttpd/conf-enabled/*");
    files.insert(files.begin(), "/etc/lighttpd/lighttpd.conf");
  } else {
    files = with_includes(conf, {"include"});
  }
  const std::string where = file_mentioning(files, "mod_authn_gssapi");
  if (where.empty())
    return;
  const std::string user =
      or_default(setting(files, "server.username"), "www-data");
  out->push_back(found("lighttpd",
                       "mod_authn_gssapi in " + where + "; the server accepts",
                       user, running_of(procs, shape, user)));
}

void find_slapd(const std::vector<SystemProcess> &procs,
                std::vector<Found> *out) {
  const ServiceShape shape{"OpenLDAP slapd", {"slapd"}, {"slapd"}};
  const Running first = running_of(procs, shape, "");
  const std::string file = configured_option(first, {"-f"});
  const std::string dir = configured_option(first, {"-F"});
  bool configured = false;
  if (!file.empty() || !dir.empty())
    configured =
        (!file.empty() && text_of(file)) || (!dir.empty() && trusted_dir(dir));
  else
    configured = trusted_dir("/etc/ldap/slapd.d") ||
                 text_of("/etc/ldap/slapd.conf").has_value();
  const bool gssapi = !matching("/usr/lib/*/sasl2/libgssapiv2.so*").empty();
  if (!configured || !gssapi)
    return;
  const std::string user =
      or_default(configured_option(first, {"-u"}),
                 or_default(setting({"/etc/default/slapd"}, "SLAPD_USER"),
                            or_default(unit_user(first), "openldap")));
  out->push_back(found("OpenLDAP slapd",
                       "SASL's GSSAPI mechanism installed; the server accepts",
                       user, running_of(procs, shape, user)));
}

// An SSSD domain whose password logins validate the user's tickets: an
// explicit krb5_validate, or id_provider ad or ipa, which turn it on.
struct Domain {
  std::string name;
  std::string id_provider;
  bool fully_qualified = false; // use_fully_qualified_names = true
};

std::vector<Domain> validating_domains(std::string *file) {
  std::vector<std::string> files = matching("/etc/sssd/conf.d/*.conf");
  files.insert(files.begin(), "/etc/sssd/sssd.conf");
  std::map<std::string, std::map<std::string, std::string>> sections;
  for (const auto &f : files) {
    const auto text = text_of(f);
    if (!text)
      continue;
    std::string section;
    for (const auto &l : config_lines(*text)) {
      const std::string t = trim(l);
      if (t.front() == '[' && t.back() == ']') {
        section = t.substr(1, t.size() - 2);
        continue;
      }
      const size_t eq = t.find('=');
      if (eq != std::string::npos && !section.empty()) {
        sections[section][lower(trim(t.substr(0, eq)))] =
            lower(trim(t.substr(eq + 1)));
        *file = f;
      }
    }
  }
  std::vector<Domain> domains;
  for (const auto &[name, keys] : sections) {
    if (name.rfind("domain/", 0) != 0)
      continue;
    const auto get = [&keys = keys](const std::string &k) {
      const auto it = keys.find(k);
      return it == keys.end() ? std::string() : it->second;
    };
    const std::string validate = get("krb5_validate");
    const std::string id = get("id_provider");
    if (validate == "true" || (validate.empty() && (id == "ad" || id == "ipa")))
      domains.push_back(
          {name.substr(7), id, get("use_fully_qualified_names") == "true"});
  }
  return domains;
}

// What a child of the check writes when it looks a name up through SSSD
// (NSS's sss source only), with a time limit; "" when nothing.
std::string through_sssd(const std::function<std::string()> &lookup) {
  ChildLimits limits;
  limits.limit_ms = 5000;
  const auto end = run_in_child(
      limits, [&lookup](int out) { (void)write_all(out, lookup()); });
  return end && end->kind == ChildEnd::Kind::exited ? trim(end->output) : "";
}

// The first user that SSSD lists; "" when none.
std::string first_sssd_user() {
  return through_sssd([]() -> std::string {
    if (__nss_configure_lookup("passwd", "sss") != 0)
      return "";
    setpwent();
    const passwd *pw = getpwent();
    std::string name = pw != nullptr ? pw->pw_name : "";
    endpwent();
    return name;
  });
}

// The names SSSD may give the primary group that the domain's users share:
// "domain users@DOMAIN" with id_provider = ad ("ipausers@DOMAIN" with
// ipa), and without use_fully_qualified_names = true also the short name;
// none for other providers, whose users share no such group.
std::vector<std::string> domain_users_groups(const Domain &d) {
  const std::string group = d.id_provider == "ad"    ? "domain users"
                            : d.id_provider == "ipa" ? "ipausers"
                                                     : "";
  if (group.empty())
    return {};
  if (d.fully_qualified)
    return {group + "@" + d.name};
  return {group + "@" + d.name, group};
}

// Whether user is one of SSSD's (its sss source knows the name).
bool sssd_user(const std::string &user) {
  return !through_sssd([&user]() -> std::string {
            if (__nss_configure_lookup("passwd", "sss") != 0)
              return "";
            const passwd *pw = getpwnam(user.c_str());
            return pw != nullptr ? "yes" : "";
          }).empty();
}

// The PAM services (files of /etc/pam.d) whose stacks use module, directly
// or through the files they include.
std::vector<std::string> pam_services_using(const std::string &module) {
  std::map<std::string, std::vector<std::string>> includes;
  std::vector<std::string> direct;
  std::vector<std::string> names;
  for (const auto &f : matching("/etc/pam.d/*")) {
    const std::string name = base_name(f);
    names.push_back(name);
    for (const auto &l : config_lines(text_of(f).value_or(""))) {
      std::istringstream words(l);
      std::vector<std::string> w;
      for (std::string x; words >> x;)
        w.push_back(x);
      if (w.size() >= 2 && w[0] == "@include")
        includes[name].push_back(w[1]);
      if (w.size() >= 3 && (w[1] == "include" || w[1] == "substack"))
        includes[name].push_back(w[2]);
      for (const auto &x : w)
        if (base_name(x) == module && !in(direct, name))
          direct.push_back(name);
    }
  }
  // Fixed point: a service that includes one that uses it uses it.
  std::vector<std::string> using_it = direct;
  for (bool more = true; more;) {
    more = false;
    for (const auto &n : names)
      if (!in(using_it, n))
        for (const auto &inc : includes[n])
          if (in(using_it, inc)) {
            using_it.push_back(n);
            more = true;
            break;
          }
  }
  std::sort(using_it.begin(), using_it.end());
  return using_it;
}

void find_pam_krb5(std::vector<Found> *out) {
  const std::vector<std::string> services = pam_services_using("pam_krb5.so");
  if (services.empty())
    return;
  Found f;
  f.program = "PAM pam_krb5";
  f.how = "the PAM services " + join(services) +
          " use pam_krb5, which accepts a ticket for the host's principal "
          "(from the host keytab, which only root reads) in the process "
          "that runs the PAM stack";
  f.user = "root";
  out->push_back(f);
}

// A uid that no local user has, for a session that is a domain user's by
// its group alone.
uid_t unused_uid() {
  for (uid_t u = 2000000000; u < 2000000100; ++u)
    if (getpwuid(u) == nullptr)
      return u;
  return 2000000100;
}

void find_sssd(const std::vector<SystemProcess> &procs, const Host &host,
               bool as_given, std::vector<Found> *out) {
  std::string file;
  const std::vector<Domain> domains = validating_domains(&file);
  if (domains.empty())
    return;
  const Running r =
      running_of(procs, {"SSSD", {"sssd"}, {"sssd", "sssd_be"}}, "");
  std::vector<std::string> names;
  names.reserve(domains.size());
  for (const Domain &d : domains)
    names.push_back(d.name);
  const std::vector<std::string> pam = pam_services_using("pam_sss.so");
  Found f;
  f.program = "SSSD";
  f.how = "krb5_validate for domain " + join(names) + " (" + file + ")" +
          (r.up() ? ", running (" + r.where() + ")"
                  : ", not running: no password login through pam_sss "
                    "delivers until it is started") +
          "; password logins through pam_sss" +
          (pam.empty() ? "" : " (PAM services " + join(pam) + ")") +
          " deliver as each domain user who logs in, from a krb5_child with "
          "that user's primary group and no other";
  const std::vector<std::string> groups = domain_users_groups(domains.front());
  const std::string group = groups.empty() ? "" : groups.front();
  const struct group *resolved = nullptr;
  std::string resolved_name;
  for (const auto &g : groups)
    if (resolved == nullptr && (resolved = getgrnam(g.c_str())) != nullptr)
      resolved_name = g;
  const std::string as_example =
      "--as USER (e.g. sudo qrl-pac-check --as alice), and allow the "
      "domain users' primary group in the agent (e.g. --allow-group '" +
      or_default(group, "domain users@" + domains.front().name) + "')";
  if (as_given) {
    std::vector<std::string> domain_users;
    for (const User &u : host.users)
      if (u.switch_to && u.unknown.empty() && sssd_user(u.name))
        domain_users.push_back(u.name);
    if (domain_users.empty())
      f.advice = "none of the --as users is a domain user (SSSD does not "
                 "know them), so no domain user's session was checked: "
                 "name one with " +
                 as_example;
    else
      f.how += "; checked as the --as domain users " + join(domain_users);
  } else {
    f.user = first_sssd_user();
    if (!f.user.empty()) {
      f.user_phrase = "its session is checked below as " + f.user +
                      ", the first user SSSD gives, with only that user's "
                      "primary group";
      f.primary_group_only = true;
    } else if (group.empty()) {
      f.advice = "SSSD lists no user (it lists none unless enumerate = "
                 "true), and with id_provider = " +
                 or_default(domains.front().id_provider, "(none)") +
                 " the domain's users share no primary group the check "
                 "knows: name a domain user with " +
                 as_example;
    } else if (resolved != nullptr) {
      f.group_only = resolved->gr_gid;
      f.group_name = resolved_name;
      f.user_phrase = "its session is checked below as krb5_child runs one: "
                      "a uid of no local user with only the group '" +
                      resolved_name + "' (gid " +
                      std::to_string(resolved->gr_gid) +
                      "), the primary group of the domain's users";
    } else {
      f.advice = "SSSD lists no user (it lists none unless enumerate = "
                 "true) and the domain users' group '" +
                 join(groups, "' or '") +
                 "' does not resolve here (getent group '" + group +
                 "' finds nothing" + (r.up() ? "" : "; SSSD is not running") +
                 "): name a domain user with " + as_example;
    }
  }
  out->push_back(f);
}

void find_java(const std::vector<SystemProcess> &procs,
               std::vector<Found> *out) {
  const Running r = running_of(procs, {"Java", {"java"}, {"java"}}, "");
  for (const SystemProcess *p : r.masters) {
    const bool native = in(p->argv, "-Dsun.security.jgss.native=true");
    const std::string who = "pid " + std::to_string(p->pid) + " (" + p->group +
                            ", " + user_name_of(p->uid) + ")";
    Found f;
    f.program = "Java";
    if (native) {
      f.how = who + " uses MIT's GSS library (-Dsun.security.jgss.native=true)";
      f.user = user_name_of(p->uid);
    } else {
      f.how = who + " runs OpenJDK's own Kerberos, which never loads MIT's "
                    "library: the logins it accepts deliver nothing";
      f.advice = "start it with -Dsun.security.jgss.native=true (and "
                 "-Dsun.security.jgss.lib=libgssapi_krb5.so.2 where it does "
                 "not find the library) so that it uses MIT's GSS library and "
                 "the module";
      f.delivers = false;
    }
    out->push_back(f);
  }
}

// Any other process of a system service that maps libkrb5 and the module
// (a script, a GSS server of the site's own), as root or as its unit's
// User=.
void find_module_users(const std::vector<SystemProcess> &procs,
                       const Host &host, const std::vector<Found> &known,
                       std::vector<Found> *out) {
  std::map<std::string, UnitFile> units;
  for (const SystemProcess &p : procs) {
    if (std::find(host.krb5_module_pids.begin(), host.krb5_module_pids.end(),
                  p.pid) == host.krb5_module_pids.end())
      continue;
    const bool covered =
        std::any_of(known.begin(), known.end(),
                    [&p](const Found &f) { return in(f.groups, p.group); });
    if (covered)
      continue;
    bool ok = p.all_root;
    if (!p.unit.empty()) {
      if (units.find(p.unit) == units.end())
        units[p.unit] = unit_file(p.unit);
      const auto unit_uid = uid_of(units[p.unit].user);
      ok = ok || (unit_uid && p.uid == *unit_uid);
    }
    if (!ok)
      continue;
    Found f;
    f.program = p.group;
    f.how = "pid " + std::to_string(p.pid) + " (" + p.exe +
            ") maps libkrb5 and " + kModuleFile +
            ", so each ticket it accepts "
            "delivers";
    f.user = user_name_of(p.uid);
    out->push_back(f);
  }
}

} // namespace

void check_acceptors(Host &host) {
  const bool as_given = std::any_of(host.users.begin(), host.users.end(),
                                    [](const User &u) { return u.switch_to; });
  const bool root = geteuid() == 0;
  const std::vector<SystemProcess> procs = system_processes();
  std::vector<Found> found;
  using Finder = std::function<void(std::vector<Found> *)>;
  const std::pair<const char *, Finder> finders[] = {
      {"OpenSSH sshd", [&](auto *o) { find_sshd(procs, o); }},
      {"Apache", [&](auto *o) { find_apache(procs, o); }},
      {"PostgreSQL", [&](auto *o) { find_postgres(procs, o); }},
      {"Dovecot", [&](auto *o) { find_dovecot(procs, o); }},
      {"Squid", [&](auto *o) { find_squid(procs, o); }},
      {"lighttpd", [&](auto *o) { find_lighttpd(procs, o); }},
      {"OpenLDAP slapd", [&](auto *o) { find_slapd(procs, o); }},
      {"PAM pam_krb5", [&](auto *o) { find_pam_krb5(o); }},
      {"SSSD", [&](auto *o) { find_sssd(procs, host, as_given, o); }},
      {"Java", [&](auto *o) { find_java(procs, o); }},
  };
  for (const auto &[program, finder] : finders) {
    distrusted_now.clear();
    const size_t before = found.size();
    finder(&found);
    std::vector<std::string> distrusted;
    for (const auto &d : distrusted_now)
      if (!in(distrusted, d))
        distrusted.push_back(d);
    if (distrusted.empty())
      continue;
    if (found.size() == before) {
      Found f;
      f.program = program;
      f.how = "cannot tell whether it accepts tickets";
      found.push_back(f);
    }
    for (size_t i = before; i < found.size(); ++i)
      found[i].distrusted = distrusted;
  }
  distrusted_now.clear();
  find_module_users(procs, host, found, &found);

  if (found.empty()) {
    report(Status::ok, kCheck,
           "no program that accepts Kerberos tickets found (looked for sshd "
           "with GSSAPIAuthentication, Apache with mod_auth_gssapi, "
           "PostgreSQL with gss, Dovecot with gssapi, Squid's Negotiate "
           "helper, lighttpd with mod_authn_gssapi, slapd with SASL/GSSAPI, "
           "PAM services with pam_krb5, SSSD with krb5_validate, Java, and "
           "system services' processes that map libkrb5 and " +
               std::string(kModuleFile) + ")",
           as_given || !root
               ? ""
               : "name the users of services this check does not know with "
                 "--as USER");
    return;
  }
  for (const Found &f : found) {
    std::string statement = f.how;
    const std::string checked = as_given ? ""
                                : root   ? " (its session is checked below)"
                                         : " (run this as root to check its "
                                           "session)";
    if (!f.user.empty() || f.group_only)
      statement +=
          "; " + (!f.user_phrase.empty() ? f.user_phrase
                                         : "delivers as " + f.user + checked);
    if (!f.also.empty())
      statement += "; its running processes also run as " + join(f.also) +
                   ", not only as the configured " + f.user +
                   (as_given ? "" : " (checked too)");
    std::string advice = f.advice;
    if (!f.distrusted.empty()) {
      statement += "; the check does not believe " + join(f.distrusted, "; ");
      advice = or_default(advice, "make each such file and the directories "
                                  "above it root's, writable by root alone");
    }
    report(f.delivers && advice.empty() ? Status::ok : Status::warn,
           std::string(kOne) + " " + f.program, statement, advice);
    if (as_given || !root)
      continue;
    std::vector<std::string> users = f.also;
    if (!f.user.empty())
      users.insert(users.begin(), f.user);
    if (f.group_only) {
      User u;
      u.uid = unused_uid();
      u.gid = *f.group_only;
      u.name = "uid " + std::to_string(u.uid) + " with only group '" +
               f.group_name + "'";
      u.switch_to = true;
      u.has_entry = false;
      host.users.push_back(u);
    }
    for (const std::string &name : users) {
      const bool seen =
          std::any_of(host.users.begin(), host.users.end(),
                      [&name](const User &u) { return u.name == name; });
      if (seen)
        continue;
      User u;
      u.name = name;
      u.switch_to = true;
      if (const passwd *pw = getpwnam(name.c_str())) {
        u.uid = pw->pw_uid;
        u.gid = pw->pw_gid;
        // No supplementary groups (setgroups(0) rather than initgroups in
        // the session's child), as krb5_child has none.
        u.has_entry = !f.primary_group_only;
      } else {
        u.unknown = "no user named '" + name + "' on this host, which " +
                    f.program + " runs as\tcheck its configuration";
      }
      host.users.push_back(u);
    }
  }
}

} // namespace qrl_check
