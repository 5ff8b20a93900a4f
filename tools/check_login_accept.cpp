// --login's acceptance: for root and each --as user, a child that copies
// the principal's keys into a memory keytab while still root, takes on the
// user's uid, gid and groups and accepts the AP-REQ through krb5_rd_req,
// where the Kerberos library loads the module as in a service's process.
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "check_child.h"
#include "check_clock.h"
#include "check_login_parts.h"
#include "check_report.h"
#include "krb5_handles.h"

namespace qrl_check {
namespace {

// How long one acceptance (and the module's delivery in it) may take before
// it counts as hung.
constexpr int kAcceptLimitMs = 30000;
constexpr const char *kMemoryKeytab = "MEMORY:qrl-pac-check-login";

Answer accept_in_child(const Ticket &t, const User &u) {
  Answer a;
  const qrl_krb5::Context c;
  if (c.code() != 0) {
    a.text = "cannot start the Kerberos library: " +
             qrl_krb5::message(nullptr, c.code());
    return a;
  }
  krb5_context ctx = c.get();
  krb5_principal raw_principal = nullptr;
  krb5_error_code code =
      krb5_parse_name(ctx, t.principal.c_str(), &raw_principal);
  const qrl_krb5::Principal principal(raw_principal, {ctx});
  krb5_keytab raw_memory = nullptr;
  if (code == 0)
    code = krb5_kt_resolve(ctx, kMemoryKeytab, &raw_memory);
  const qrl_krb5::Keytab memory(ctx, raw_memory);
  if (code != 0) {
    a.text = "cannot make a memory keytab: " + qrl_krb5::message(ctx, code);
    return a;
  }
  // The keys are read while the child is still root, then handed over in
  // memory: the service user need not (and should not) read the keytab.
  const std::string copied =
      copy_keys(ctx, t.keytab, principal.get(), memory.get());
  if (!copied.empty()) {
    a.text = copied;
    return a;
  }
  if (u.switch_to) {
    const int grouped =
        u.has_entry ? initgroups(u.name.c_str(), u.gid) : setgroups(1, &u.gid);
    if (grouped != 0) {
      a.text = "cannot take on the groups of " + u.name +
               " (initgroups: " + std::strerror(errno) + ")";
      return a;
    }
    if (setgid(u.gid) != 0 || setuid(u.uid) != 0) {
      a.text = "cannot become " + u.name + " (" + std::strerror(errno) + ")";
      return a;
    }
  }
  const std::string who = identity();

  krb5_auth_context ac = nullptr;
  code = krb5_auth_con_init(ctx, &ac);
  if (code == 0)
    code = krb5_auth_con_setflags(ctx, ac, 0); // no replay cache
  krb5_data ap_req{};
  ap_req.length = static_cast<unsigned int>(t.ap_req.size());
  ap_req.data =
      reinterpret_cast<char *>(const_cast<uint8_t *>(t.ap_req.data()));
  krb5_ticket *ticket = nullptr;
  const double start = now_ms();
  if (code == 0)
    code = krb5_rd_req(ctx, &ac, &ap_req, principal.get(), memory.get(),
                       nullptr, &ticket);
  const double took = now_ms() - start;
  if (ac != nullptr)
    (void)krb5_auth_con_free(ctx, ac);
  if (code != 0) {
    a.text = "krb5_rd_req refused the ticket after " + millis(took) + ": " +
             qrl_krb5::message(ctx, code) +
             "; services here refuse logins the same way: write the keytab "
             "again with the account's current keys";
    a.who = who;
    return a;
  }
  const std::string accepted = "krb5_rd_req accepted the ticket in " +
                               millis(took) + " with the keys " +
                               "handed over in a memory keytab";

  krb5_authdata **found = nullptr;
  code = ticket->enc_part2 == nullptr
             ? static_cast<krb5_error_code>(KRB5KRB_AP_ERR_BADMATCH)
             : krb5_find_authdata(ctx, ticket->enc_part2->authorization_data,
                                  nullptr, KRB5_AUTHDATA_WIN2K_PAC, &found);
  if (code != 0 || found == nullptr || found[0] == nullptr) {
    krb5_free_authdata(ctx, found);
    krb5_free_ticket(ctx, ticket);
    a.status = 'N';
    a.text = accepted + "; it carries no PAC, so there is nothing to verify "
                        "or deliver";
    a.who = who;
    return a;
  }
  a.pac.assign(found[0]->contents, found[0]->contents + found[0]->length);
  krb5_free_authdata(ctx, found);

  krb5_pac pac = nullptr;
  krb5_keytab_entry key{};
  code = krb5_pac_parse(ctx, a.pac.data(), a.pac.size(), &pac);
  bool have_key = false;
  if (code == 0) {
    code = krb5_kt_get_entry(ctx, memory.get(), principal.get(),
                             ticket->enc_part.kvno, ticket->enc_part.enctype,
                             &key);
    have_key = code == 0;
  }
  if (code == 0)
    code = krb5_pac_verify(ctx, pac, ticket->enc_part2->times.authtime,
                           ticket->enc_part2->client, &key.key, nullptr);
  if (have_key)
    (void)krb5_free_keytab_entry_contents(ctx, &key);
  krb5_pac_free(ctx, pac);
  krb5_free_ticket(ctx, ticket);
  if (code != 0) {
    a.status = 'V';
    a.text = accepted + ", but its PAC does not verify with the service key: " +
             qrl_krb5::message(ctx, code) +
             "; the module drops such a PAC and delivers nothing";
    a.who = who;
    return a;
  }
  a.status = 'O';
  a.text = accepted + "; its PAC verified with the service key (server "
                      "checksum, client and authtime)";
  a.who = who;
  return a;
}

} // namespace

Answer accept_as(const Ticket &t, const User &u) {
  Answer a;
  const auto end = run_in_child(
      {kAcceptLimitMs, false, nullptr, "login as " + u.name}, [&](int out) {
        const Answer mine = accept_in_child(t, u);
        std::string text(1, mine.status);
        text += mine.text;
        text += '\0';
        text += mine.who;
        text += '\0';
        text.append(mine.pac.begin(), mine.pac.end());
        (void)write_all(out, text);
      });
  if (!end) {
    a.text = std::string("cannot fork: ") + std::strerror(errno);
    return a;
  }
  const std::string &got = end->output;
  const size_t nul = got.find('\0');
  const size_t nul2 =
      nul == std::string::npos ? std::string::npos : got.find('\0', nul + 1);
  a.pid = end->pid;
  if (end->kind != ChildEnd::Kind::exited || nul2 == std::string::npos ||
      std::string("ONVF").find(got[0]) == std::string::npos) {
    a.text = end->kind == ChildEnd::Kind::timed_out
                 ? "the acceptance did not end within " +
                       std::to_string(kAcceptLimitMs / 1000) +
                       " s: logins to services here wait as long; see "
                       "whether the agent answers (the agent session line)"
                 : std::string("the accepting child ") +
                       (end->kind == ChildEnd::Kind::signaled
                            ? "was killed by " + signal_name(end->code)
                            : "ended without an answer") +
                       ": services accepting this ticket would crash the "
                       "same way; report it with the output of this command";
    return a;
  }
  a.status = got[0];
  a.text = got.substr(1, nul - 1);
  a.who = got.substr(nul + 1, nul2 - nul - 1);
  a.pac.assign(got.begin() + static_cast<std::ptrdiff_t>(nul2) + 1, got.end());
  return a;
}

} // namespace qrl_check
