// save_dc_pacs: logs users in against a throwaway Samba AD DC and saves the
// PACs of their service tickets, with the service key that verifies them and
// the tickets' client and times, as the files that tests/support/pacs/ keeps
// (see its README.md). The DC, its keys and its users live only as long as
// this program: the saved keys verify nothing real.
//
// usage: save_dc_pacs [--debian13] OUTDIR
//   the host's Samba: users with 0, 40, 400 and 3000 groups;
//   --debian13: Samba of the Debian 13 root (build/debian13-root) at
//   functional level 2016, a user whose department is a client claim.
//
// Run as root (private network and PID namespaces, like the tests).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "debian13.h"
#include "e2e_support.h"
#include "samba_dc.h"

namespace {

using qrl_e2e::Bytes;

constexpr const char *kSpn = "host/localhost";

struct Login {
  std::string name;  // the user, and the files' name after the DC's
  int groups = 0;    // groups made for the user
  std::string claim; // the user's department, a client claim ("": none)
};

// OUTDIR, opened before the Debian 13 root (where the checkout is read-only)
// is entered; the files are written through it.
int out_dir = -1;

void write_file(const std::string &name, const std::string &text) {
  const int fd = openat(out_dir, name.c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    throw std::runtime_error("cannot create " + name + ": " +
                             std::strerror(errno));
  FILE *f = fdopen(fd, "wb");
  if (f == nullptr) {
    close(fd);
    throw std::runtime_error("cannot write " + name);
  }
  const bool written =
      std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (std::fclose(f) != 0 || !written)
    throw std::runtime_error("cannot write " + name);
}

void save(const std::string &stem, const qrl_e2e::TicketContents &t,
          const qrl_e2e::ServiceKey &key) {
  if (t.pacs.size() != 1)
    throw std::runtime_error("the ticket for " + t.client + " carries " +
                             std::to_string(t.pacs.size()) + " PACs, not one");
  const Bytes &pac = t.pacs[0];
  write_file(stem + ".pac", std::string(pac.begin(), pac.end()));
  const Bytes key_bytes(key.key->contents, key.key->contents + key.key->length);
  write_file(stem + ".ticket", "client " + t.client + "\nauthtime " +
                                   std::to_string(t.authtime) + "\nendtime " +
                                   std::to_string(t.endtime) + "\nenctype " +
                                   std::to_string(key.key->enctype) + "\nkey " +
                                   qrl_e2e::hex(key_bytes) + "\n");
  std::printf("%s.pac: %zu bytes for %s\n", stem.c_str(), pac.size(),
              t.client.c_str());
}

int run(bool debian13) {
  std::string prefix = "samba4.17";
  std::vector<Login> logins = {{"alice", 0, ""},
                               {"bob", 40, ""},
                               {"carol", 400, ""},
                               {"erin", 3000, ""}};
  if (debian13) {
    const std::string skip = qrl_e2e::enter_debian13();
    if (!skip.empty()) {
      std::fprintf(stderr, "save_dc_pacs: %s\n", skip.c_str());
      return 1;
    }
    std::printf("Debian 13: %s\n", qrl_e2e::debian13_versions().c_str());
    prefix = "samba4.22";
    logins = {{"dave", 2, "Research"}};
  }
  qrl_e2e::PluginSetup setup;
  setup.module.clear(); // no module: only the DC's tickets are wanted
  setup.private_network = true;
  setup.private_pids = true;
  const std::string skip = qrl_e2e::enter_plugin_namespace(setup);
  if (!skip.empty()) {
    std::fprintf(stderr, "save_dc_pacs: %s\n", skip.c_str());
    return 1;
  }
  qrl_e2e::SambaDcOptions options;
  if (debian13)
    options.functional_level = "2016";
  qrl_e2e::SambaDc dc(options);
  if (debian13)
    dc.add_claim_type("department");
  std::vector<qrl_e2e::SambaUser> users;
  for (const Login &l : logins) {
    qrl_e2e::SambaUserSpec wanted;
    wanted.name = l.name;
    wanted.password = "Pw-" + l.name + "-4711!";
    for (int i = 0; i < l.groups; ++i)
      wanted.groups.push_back("qrl-" + l.name + "-g" + std::to_string(i));
    if (!l.claim.empty())
      wanted.attributes = {{"department", l.claim}};
    users.push_back(dc.add_user(wanted));
  }
  qrl_e2e::SambaServiceSpec service;
  service.spns = {kSpn};
  dc.add_service(service);

  qrl_test::Krb5 k;
  const std::string server = dc.principal(kSpn);
  const qrl_e2e::ServiceKey key(k.ctx, dc.keytab(), server);
  for (size_t i = 0; i < logins.size(); ++i) {
    dc.kinit(users[i]);
    (void)qrl_e2e::kdc_ap_req(k.ctx, server);
    const qrl_e2e::TicketContents t =
        qrl_e2e::cached_ticket(k.ctx, server, dc.keytab());
    const Login &l = logins[i];
    const std::string shape =
        l.claim.empty() ? std::to_string(l.groups) + "-groups" : "claims";
    save(prefix + "-" + l.name + "-" + shape, t, key);
  }
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  bool debian13 = false;
  int at = 1;
  if (at < argc && std::strcmp(argv[at], "--debian13") == 0) {
    debian13 = true;
    ++at;
  }
  if (at + 1 != argc) {
    std::fprintf(stderr,
                 "usage: save_dc_pacs [--debian13] OUTDIR\n"
                 "Saves the PACs of a throwaway Samba AD DC's tickets, their "
                 "service key and ticket times into OUTDIR.\n");
    return 2;
  }
  out_dir = open(argv[at], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (out_dir < 0) {
    std::fprintf(stderr, "save_dc_pacs: cannot open %s: %s\n", argv[at],
                 std::strerror(errno));
    return 1;
  }
  try {
    return run(debian13);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "save_dc_pacs: %s\n", e.what());
    return 1;
  }
}
