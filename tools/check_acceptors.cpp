// The acceptors check: which programs on this host accept Kerberos tickets,
// and so load the module, and as which user each one's deliveries reach the
// agent. Found from the running processes (/proc) and from what is
// installed and configured (/etc). Each program found is one line; without
// --as, each user found is then checked by the agent-session check as --as
// USER would be. With --as, the users given are the ones checked, and these
// lines say which users the host's programs would need.
//
// The files read here are only read: as text, regular files only, at most
// 1 MiB each; nothing found is run or loaded.
#include <dirent.h>
#include <fcntl.h>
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
#include "checks.h"

namespace qrl_check {
namespace {

constexpr const char *kCheck = "acceptors";
constexpr const char *kOne = "acceptor";
constexpr off_t kMaxConfig = 1 << 20;

// A regular file's text (never a FIFO's or a device's), read to its end
// (/proc's files say size 0), or nullopt when it cannot be read or holds
// more than 1 MiB.
std::optional<std::string> read_config(const std::string &path) {
  const int fd =
      open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0)
    return std::nullopt;
  struct stat st {};
  std::optional<std::string> text;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string data;
    char buf[8192];
    ssize_t got = 0;
    while ((got = read(fd, buf, sizeof buf)) > 0 &&
           data.size() <= static_cast<size_t>(kMaxConfig))
      data.append(buf, static_cast<size_t>(got));
    if (got == 0)
      text = std::move(data);
  }
  close(fd);
  return text;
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

bool exists(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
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
    const auto text = read_config(f);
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
    const auto text = read_config(f);
    if (!text)
      continue;
    for (const auto &l : config_lines(*text))
      if (lower(l).find(lower(word)) != std::string::npos)
        return f;
  }
  return "";
}

// A running process, as /proc shows it.
struct Proc {
  pid_t pid = 0;
  uid_t uid = 0; // effective
  std::string comm;
  std::vector<std::string> argv;
};

std::vector<Proc> running() {
  std::vector<Proc> procs;
  DIR *d = opendir("/proc");
  if (d == nullptr)
    return procs;
  while (const dirent *e = readdir(d)) {
    if (!all_digits(e->d_name))
      continue;
    const std::string base = std::string("/proc/") + e->d_name;
    Proc p;
    p.pid = static_cast<pid_t>(std::stol(e->d_name));
    const auto status = read_config(base + "/status");
    const auto cmdline = read_config(base + "/cmdline");
    if (!status || !cmdline)
      continue;
    for (const auto &l : lines_of(*status)) {
      if (l.rfind("Name:", 0) == 0)
        p.comm = trim(l.substr(5));
      if (l.rfind("Uid:", 0) == 0) {
        std::istringstream ids(l.substr(4));
        unsigned long real = 0;
        unsigned long effective = 0;
        ids >> real >> effective;
        p.uid = static_cast<uid_t>(effective);
      }
    }
    std::string arg;
    for (const char c : *cmdline) {
      if (c == '\0') {
        p.argv.push_back(arg);
        arg.clear();
      } else {
        arg += c;
      }
    }
    procs.push_back(p);
  }
  closedir(d);
  return procs;
}

std::string base_name(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The first running process that test accepts (a non-root one when
// want_unprivileged: a server's workers, not its root parent).
const Proc *find_proc(const std::vector<Proc> &procs,
                      const std::function<bool(const Proc &)> &test,
                      bool want_unprivileged = false) {
  const Proc *any = nullptr;
  for (const Proc &p : procs) {
    if (!test(p))
      continue;
    if (!want_unprivileged || p.uid != 0)
      return &p;
    if (any == nullptr)
      any = &p;
  }
  return any;
}

bool named(const Proc &p, const std::string &name) {
  return p.comm == name || (!p.argv.empty() && base_name(p.argv[0]) == name);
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
};

// The user a program runs as: the running process's, else the configured
// one.
std::string user_of(const Proc *p, const std::string &configured) {
  return p != nullptr ? user_name_of(p->uid) : configured;
}

std::string or_default(const std::string &value, const std::string &fallback) {
  return value.empty() ? fallback : value;
}

void find_sshd(const std::vector<Proc> &procs, std::vector<Found> *out) {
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
  const Proc *p = find_proc(procs, [](const Proc &q) {
    return named(q, "sshd") || named(q, "sshd-session");
  });
  out->push_back({"OpenSSH sshd",
                  std::string("GSSAPIAuthentication yes") +
                      (p ? ", running" : "") +
                      "; the per-connection privileged process accepts",
                  "root", "", true, "", false});
}

void find_apache(const std::vector<Proc> &procs, std::vector<Found> *out) {
  std::string module;
  for (const char *m : {"auth_gssapi", "auth_kerb"})
    if (exists(std::string("/etc/apache2/mods-enabled/") + m + ".load"))
      module = std::string("mod_") + m;
  if (module.empty())
    return;
  const Proc *p = find_proc(
      procs, [](const Proc &q) { return named(q, "apache2"); }, true);
  const std::string user = user_of(
      p != nullptr && p->uid != 0 ? p : nullptr,
      or_default(setting({"/etc/apache2/envvars"}, "export APACHE_RUN_USER"),
                 "www-data"));
  out->push_back({"Apache",
                  module + " enabled; the worker serving the "
                           "request accepts",
                  user, "", true, "", false});
}

void find_postgres(const std::vector<Proc> &procs, std::vector<Found> *out) {
  std::string hba;
  for (const auto &f : matching("/etc/postgresql/*/*/pg_hba.conf")) {
    const auto text = read_config(f);
    if (!text)
      continue;
    for (const auto &l : config_lines(*text)) {
      std::istringstream fields(l);
      for (std::string w; fields >> w;)
        if (w == "gss")
          hba = f;
    }
  }
  if (hba.empty())
    return;
  const Proc *p =
      find_proc(procs, [](const Proc &q) { return named(q, "postgres"); });
  out->push_back({"PostgreSQL",
                  "gss in " + hba + "; the backend of each connection accepts",
                  user_of(p, "postgres"), "", true, "", false});
}

void find_dovecot(const std::vector<Proc> &procs, std::vector<Found> *out) {
  std::vector<std::string> files = matching("/etc/dovecot/conf.d/*.conf");
  files.insert(files.begin(), "/etc/dovecot/dovecot.conf");
  const std::string mechanisms = setting(files, "auth_mechanisms");
  if (lower(mechanisms).find("gssapi") == std::string::npos)
    return;
  const Proc *p = find_proc(procs, [](const Proc &q) {
    return !q.argv.empty() && q.argv[0].rfind("dovecot/auth", 0) == 0;
  });
  out->push_back({"Dovecot",
                  "auth_mechanisms = " + mechanisms +
                      "; its auth process "
                      "(dovecot/auth) accepts",
                  user_of(p, or_default(setting(files, "default_internal_user"),
                                        "dovecot")),
                  "", true, "", false});
}

void find_squid(const std::vector<Proc> &procs, std::vector<Found> *out) {
  const std::vector<std::string> files = {"/etc/squid/squid.conf"};
  std::string helper;
  for (const auto &l : config_lines(read_config(files[0]).value_or(""))) {
    std::istringstream words(l);
    std::string a, b, c, program;
    words >> a >> b >> c >> program;
    if (a == "auth_param" && b == "negotiate" && c == "program")
      helper = base_name(program);
  }
  const Proc *p = find_proc(
      procs, [](const Proc &q) { return named(q, "negotiate_kerberos_auth"); });
  if (helper.empty() && p == nullptr)
    return;
  out->push_back(
      {"Squid",
       "Negotiate helper " + or_default(helper, "negotiate_kerberos_auth") +
           "; each helper process accepts",
       user_of(
           p, or_default(setting(files, "cache_effective_user", ' '), "proxy")),
       "", true, "", false});
}

void find_lighttpd(const std::vector<Proc> &procs, std::vector<Found> *out) {
  std::vector<std::string> files = matching("/etc/lighttpd/conf-enabled/*");
  files.insert(files.begin(), "/etc/lighttpd/lighttpd.conf");
  const std::string where = file_mentioning(files, "mod_authn_gssapi");
  if (where.empty())
    return;
  const Proc *p = find_proc(
      procs, [](const Proc &q) { return named(q, "lighttpd"); }, true);
  out->push_back(
      {"lighttpd", "mod_authn_gssapi in " + where + "; the server accepts",
       user_of(p != nullptr && p->uid != 0 ? p : nullptr,
               or_default(setting(files, "server.username"), "www-data")),
       "", true, "", false});
}

void find_slapd(const std::vector<Proc> &procs, std::vector<Found> *out) {
  const bool configured =
      exists("/etc/ldap/slapd.d") || exists("/etc/ldap/slapd.conf");
  const bool gssapi = !matching("/usr/lib/*/sasl2/libgssapiv2.so*").empty();
  if (!configured || !gssapi)
    return;
  const Proc *p =
      find_proc(procs, [](const Proc &q) { return named(q, "slapd"); });
  out->push_back(
      {"OpenLDAP slapd",
       "SASL's GSSAPI mechanism installed; the server "
       "accepts",
       user_of(p, or_default(setting({"/etc/default/slapd"}, "SLAPD_USER"),
                             "openldap")),
       "", true, "", false});
}

// The SSSD domains whose password logins validate the user's tickets: an
// explicit krb5_validate, or id_provider ad or ipa, which turn it on.
std::vector<std::string> validating_domains(std::string *file) {
  std::vector<std::string> files = matching("/etc/sssd/conf.d/*.conf");
  files.insert(files.begin(), "/etc/sssd/sssd.conf");
  std::map<std::string, std::map<std::string, std::string>> sections;
  for (const auto &f : files) {
    const auto text = read_config(f);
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
  std::vector<std::string> domains;
  for (const auto &section : sections) {
    const std::string &name = section.first;
    const auto &keys = section.second;
    if (name.rfind("domain/", 0) != 0)
      continue;
    const auto get = [&keys](const std::string &k) {
      const auto it = keys.find(k);
      return it == keys.end() ? std::string() : it->second;
    };
    const std::string validate = get("krb5_validate");
    const std::string id = get("id_provider");
    if (validate == "true" || (validate.empty() && (id == "ad" || id == "ipa")))
      domains.push_back(name.substr(7));
  }
  return domains;
}

// The first user that NSS gives from SSSD (only its sss source), in a
// child with a time limit; "" when none.
std::string first_sssd_user() {
  ChildLimits limits;
  limits.limit_ms = 5000;
  const auto end = run_in_child(limits, [](int out) {
    if (__nss_configure_lookup("passwd", "sss") != 0)
      return;
    setpwent();
    if (const passwd *pw = getpwent())
      (void)write_all(out, pw->pw_name);
    endpwent();
  });
  return end && end->kind == ChildEnd::Kind::exited ? trim(end->output) : "";
}

void find_sssd(const std::vector<Proc> &procs, bool as_given,
               std::vector<Found> *out) {
  std::string file;
  const std::vector<std::string> domains = validating_domains(&file);
  if (domains.empty())
    return;
  const bool up = find_proc(procs, [](const Proc &q) {
                    return named(q, "sssd");
                  }) != nullptr;
  Found f{"SSSD",
          "krb5_validate for domain " + join(domains) + " (" + file + ")" +
              (up ? ", running" : "") +
              "; password logins through pam_sss deliver as each domain "
              "user who logs in, from a krb5_child with that user's primary "
              "group and no other",
          "",
          "",
          true,
          "",
          false};
  if (as_given) {
    f.how += "; checked as the --as users";
  } else {
    f.user = first_sssd_user();
    if (f.user.empty())
      f.advice = "SSSD lists no user to check with (it lists none unless "
                 "enumerate = true): name a domain user with --as USER, and "
                 "allow the domain users' primary group in the agent (e.g. "
                 "--allow-group 'domain users')";
    else
      f.user_phrase = "its session is checked below as " + f.user +
                      ", the first user SSSD gives, with only that user's "
                      "primary group";
    f.primary_group_only = true;
  }
  out->push_back(f);
}

void find_java(const std::vector<Proc> &procs, std::vector<Found> *out) {
  for (const Proc &p : procs) {
    if (!named(p, "java"))
      continue;
    const bool native =
        std::find(p.argv.begin(), p.argv.end(),
                  "-Dsun.security.jgss.native=true") != p.argv.end();
    const std::string who =
        "pid " + std::to_string(p.pid) + " (java, " + user_name_of(p.uid) + ")";
    if (native)
      out->push_back({"Java",
                      who + " uses MIT's GSS library "
                            "(-Dsun.security.jgss.native=true)",
                      user_name_of(p.uid), "", true, "", false});
    else
      out->push_back(
          {"Java",
           who + " runs OpenJDK's own Kerberos, which never loads MIT's "
                 "library: the logins it accepts deliver nothing",
           "",
           "start it with -Dsun.security.jgss.native=true (and "
           "-Dsun.security.jgss.lib=libgssapi_krb5.so.2 where it does not "
           "find the library) so that it uses MIT's GSS library and the "
           "module",
           false, "", false});
  }
}

} // namespace

void check_acceptors(Host &host) {
  const bool as_given = std::any_of(host.users.begin(), host.users.end(),
                                    [](const User &u) { return u.switch_to; });
  const bool root = geteuid() == 0;
  const std::vector<Proc> procs = running();
  std::vector<Found> found;
  find_sshd(procs, &found);
  find_apache(procs, &found);
  find_postgres(procs, &found);
  find_dovecot(procs, &found);
  find_squid(procs, &found);
  find_lighttpd(procs, &found);
  find_slapd(procs, &found);
  find_sssd(procs, as_given, &found);
  find_java(procs, &found);

  if (found.empty()) {
    report(Status::ok, kCheck,
           "no program that accepts Kerberos tickets found (looked for sshd "
           "with GSSAPIAuthentication, Apache with mod_auth_gssapi, "
           "PostgreSQL with gss, Dovecot with gssapi, Squid's Negotiate "
           "helper, lighttpd with mod_authn_gssapi, slapd with SASL/GSSAPI, "
           "SSSD with krb5_validate, Java)",
           as_given || !root
               ? ""
               : "name the users of services this check does not know with "
                 "--as USER");
    return;
  }
  for (const Found &f : found) {
    std::string statement = f.how;
    if (!f.user.empty())
      statement += "; " + (!f.user_phrase.empty()
                               ? f.user_phrase
                               : "delivers as " + f.user +
                                     (as_given ? ""
                                      : root   ? " (its session is checked "
                                                 "below)"
                                               : " (run this as root to "
                                                 "check its session)"));
    report(f.delivers && f.advice.empty() ? Status::ok : Status::warn,
           std::string(kOne) + " " + f.program, statement, f.advice);
    if (as_given || f.user.empty() || !root)
      continue;
    const bool seen =
        std::any_of(host.users.begin(), host.users.end(),
                    [&f](const User &u) { return u.name == f.user; });
    if (seen)
      continue;
    User u;
    u.name = f.user;
    u.switch_to = true;
    if (const passwd *pw = getpwnam(f.user.c_str())) {
      u.uid = pw->pw_uid;
      u.gid = pw->pw_gid;
      // No supplementary groups (setgroups(0) rather than initgroups in
      // the session's child), as krb5_child has none.
      u.has_entry = !f.primary_group_only;
    } else {
      u.unknown = "no user named '" + f.user + "' on this host, which " +
                  f.program + " runs as\tcheck its configuration";
    }
    host.users.push_back(u);
  }
}

} // namespace qrl_check
