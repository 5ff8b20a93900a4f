// save_dc_pacs: logs users in against a throwaway Samba AD DC and saves the
// PACs of their service tickets, with the service key that verifies them and
// the tickets' client and times, as the files that tests/support/pacs/ keeps
// (see its README.md). What it makes of each shape (the user, its groups and
// claim, how the ticket is obtained) is that shape's row in
// tests/support/dc_pacs.h. The DC, its keys and its users live only as long
// as this program: the saved keys verify nothing real.
//
// usage: save_dc_pacs OUTDIR SHAPE...
//   writes OUTDIR/SHAPE.pac and OUTDIR/SHAPE.ticket for each SHAPE named,
//   and nothing else. The shapes of one run come from one DC: the host's
//   Samba 4.17, or the Samba 4.22 of the Debian 13 root (build/debian13-root)
//   at functional level 2016.
//
// Run as root (private network and PID namespaces, like the tests).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "dc_pacs.h"
#include "debian13.h"
#include "e2e_support.h"
#include "samba_dc.h"

namespace {

using qrl_e2e::Bytes;

using qrl_test::DcPacShape;
using qrl_test::TicketWay;

constexpr const char *kSpn = "host/localhost";
// The service account of the S4U ways, trusted to delegate to kSpn.
constexpr const char *kS4uAccount = "qrl-s4u";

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

// Where the ticket of a row's way is: the default ccache after the steps
// of its way, the principal it is for, and the keytab holding that
// principal's key.
struct TicketPlace {
  std::string ccache;
  std::string server;
  std::string keytab;
};

// kvno as the service account (its TGT in service_cc) on user's behalf, the
// ticket into the fresh ccache out.
void s4u(const std::string &user, const std::string &service_cc,
         const std::string &out, const std::vector<std::string> &services,
         bool proxy) {
  std::vector<std::string> argv = {"kvno", "-I", user};
  if (proxy)
    argv.emplace_back("-P");
  argv.insert(argv.end(), {"--out-cache", out});
  argv.insert(argv.end(), services.begin(), services.end());
  const qrl_e2e::CommandResult r =
      qrl_e2e::run_command(argv, "", 30000, {"KRB5CCNAME=" + service_cc});
  if (!r.ok())
    throw std::runtime_error("the S4U request failed: " + r.describe(argv));
}

TicketPlace get_ticket(qrl_e2e::SambaDc &dc, const DcPacShape &shape,
                       const qrl_e2e::SambaUser &user,
                       const std::string &s4u_keytab) {
  const std::string dir = dc.dir();
  const std::string host = dc.principal(kSpn);
  const std::string s4u_principal = dc.principal(kS4uAccount);
  const std::string service_cc = "FILE:" + dir + "/s4u.ccache";
  const std::string out = "FILE:" + dir + "/" + shape.user + ".ccache";
  switch (shape.way) {
  case TicketWay::initial:
  case TicketWay::forwardable: {
    dc.kinit(user, out, shape.way == TicketWay::forwardable);
    return {out, host, dc.keytab()};
  }
  case TicketWay::s4u2self:
    dc.kinit_keytab(kS4uAccount, s4u_keytab, service_cc);
    s4u(user.name, service_cc, out, {s4u_principal}, false);
    return {out, s4u_principal, s4u_keytab};
  case TicketWay::s4u2proxy:
    dc.kinit_keytab(kS4uAccount, s4u_keytab, service_cc);
    s4u(user.name, service_cc, out, {kSpn}, true);
    return {out, host, dc.keytab()};
  }
  throw std::runtime_error("unknown ticket way");
}

int run(const std::vector<const DcPacShape *> &shapes) {
  const bool debian13 = shapes[0]->debian13;
  bool claims = false;
  bool s4u_ways = false;
  for (const DcPacShape *shape : shapes) {
    if (shape->debian13 != debian13)
      throw std::runtime_error(
          std::string("the shapes ") + shapes[0]->stem + " and " + shape->stem +
          " come from different DCs (Debian 12's and Debian 13's): save "
          "them in one run each");
    claims = claims || *shape->department != '\0';
    s4u_ways = s4u_ways || shape->way == TicketWay::s4u2self ||
               shape->way == TicketWay::s4u2proxy;
  }
  if (debian13) {
    const std::string skip = qrl_e2e::enter_debian13();
    if (!skip.empty()) {
      std::fprintf(stderr, "save_dc_pacs: %s\n", skip.c_str());
      return 1;
    }
    std::printf("Debian 13: %s\n", qrl_e2e::debian13_versions().c_str());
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
  if (claims)
    dc.add_claim_type("department");
  qrl_e2e::SambaServiceSpec service;
  service.spns = {kSpn};
  dc.add_service(service);
  const std::string s4u_keytab = dc.dir() + "/s4u.keytab";
  if (s4u_ways) {
    qrl_e2e::SambaServiceSpec s4u_service;
    s4u_service.name = kS4uAccount;
    s4u_service.spns = {std::string("s4u/localhost")};
    dc.add_service(s4u_service, {dc.dir() + "/s4u-spn.keytab"});
    dc.export_keytab(kS4uAccount, {s4u_keytab});
    dc.allow_delegation(kS4uAccount, kSpn);
  }

  for (const DcPacShape *shape : shapes) {
    qrl_e2e::SambaUserSpec wanted;
    wanted.name = shape->user;
    wanted.password = std::string("Pw-") + shape->user + "-4711!";
    for (int i = 0; i < shape->groups; ++i)
      wanted.groups.push_back(std::string("qrl-") + shape->user + "-g" +
                              std::to_string(i));
    if (*shape->department != '\0')
      wanted.attributes = {{"department", shape->department}};
    const qrl_e2e::SambaUser user = dc.add_user(wanted);
    const TicketPlace place = get_ticket(dc, *shape, user, s4u_keytab);
    // A context of its own, reading the ccache of this shape.
    setenv("KRB5CCNAME", place.ccache.c_str(), 1);
    qrl_test::Krb5 k;
    if (shape->way == TicketWay::initial ||
        shape->way == TicketWay::forwardable)
      (void)qrl_e2e::kdc_ap_req(k.ctx, place.server);
    const qrl_e2e::ServiceKey key(k.ctx, place.keytab, place.server);
    save(shape->stem, qrl_e2e::cached_ticket(k.ctx, place.server, place.keytab),
         key);
  }
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  std::vector<const DcPacShape *> shapes;
  for (int i = 2; i < argc; ++i) {
    const DcPacShape *found = nullptr;
    for (const DcPacShape &shape : qrl_test::dc_pac_shapes())
      if (std::strcmp(shape.stem, argv[i]) == 0)
        found = &shape;
    if (found == nullptr) {
      std::fprintf(stderr,
                   "save_dc_pacs: no shape '%s' in tests/support/dc_pacs.h; "
                   "its shapes:\n",
                   argv[i]);
      for (const DcPacShape &shape : qrl_test::dc_pac_shapes())
        std::fprintf(stderr, "  %s\n", shape.stem);
      return 2;
    }
    shapes.push_back(found);
  }
  if (shapes.empty()) {
    std::fprintf(stderr,
                 "usage: save_dc_pacs OUTDIR SHAPE...\n"
                 "Saves the PACs of a throwaway Samba AD DC's tickets of each "
                 "SHAPE (a row of tests/support/dc_pacs.h), their service key "
                 "and ticket times into OUTDIR/SHAPE.pac and "
                 "OUTDIR/SHAPE.ticket.\n");
    return 2;
  }
  out_dir = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (out_dir < 0) {
    std::fprintf(stderr, "save_dc_pacs: cannot open %s: %s\n", argv[1],
                 std::strerror(errno));
    return 1;
  }
  try {
    return run(shapes);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "save_dc_pacs: %s\n", e.what());
    return 1;
  }
}
