// qrl-pac-check --login: a service ticket from the realm's KDC, accepted
// here through krb5_rd_req as each service user would accept a login.
//
// How the ticket is obtained. With the keytab's key the check asks the KDC
// for initial credentials as the principal itself (an AS exchange, giving a
// TGT with the principal's own PAC), then for a service ticket to that same
// principal with that TGT (a TGS exchange). That second step is the one
// every real login to the service takes: the KDC copies the PAC from the
// client's TGT into the service ticket, decides by the *service* account
// whether to include it (Active Directory's NO_AUTH_DATA_REQUIRED in its
// userAccountControl, MIT's +no_auth_data_required or disable_pac), and signs
// it with the service key. So the ticket carries exactly the kind of PAC a
// user's login ticket to this service would, made, copied and signed the
// same way, and a KDC that would give logins no PAC gives this one none.
// S4U2Self (a ticket to ourselves on behalf of some user) would need a user
// to name, is refused or treated differently by KDC policy (MIT needs the
// principal to be allowed to, AD marks it "service asserted identity" rather
// than a login's "authentication authority asserted identity"), so it would
// test something other than a login. The check works the same against
// MIT's KDC and a Samba or Windows AD DC.
//
// How it is accepted. The AP-REQ is made here once; then, for root and for
// each --as user, a child copies the principal's keys from the keytab into a
// MEMORY keytab while it is still root, takes on the user's uid, gid and
// groups, and calls krb5_rd_req with that keytab: the Kerberos library loads
// the module from its plug-in directory in that child, exactly as in a
// service's process, and the module hands the verified PAC to the agent.
// The replay cache is off for these acceptances (the auth context's flags
// are cleared), so that the check writes no replay-cache file and the same
// AP-REQ can be accepted once per user; the clock-skew check still applies.
#include "check_login.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>

#include <krb5/krb5.h>

#include "check_child.h"
#include "check_clock.h"
#include "check_report.h"
#include "checks.h"
#include "krb5_handles.h"
#include "pac_summary.h"

namespace qrl_check {
namespace {

using Bytes = std::vector<uint8_t>;

// How long one acceptance (and the module's delivery in it) may take before
// it counts as hung.
constexpr int kAcceptLimitMs = 30000;
constexpr const char *kMemoryKeytab = "MEMORY:qrl-pac-check-login";

std::string enctype_name(krb5_enctype e) {
  char buf[64];
  if (krb5_enctype_to_name(e, FALSE, buf, sizeof buf) != 0)
    return "enctype " + std::to_string(e);
  return buf;
}

std::string utc(krb5_timestamp t) {
  const time_t secs = static_cast<time_t>(static_cast<uint32_t>(t));
  tm parts{};
  (void)gmtime_r(&secs, &parts);
  char buf[32];
  (void)std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return buf;
}

// Calls f for each entry of kt; returns the error that ended the walk
// (0 at its end).
template <typename F>
krb5_error_code for_each_entry(krb5_context ctx, krb5_keytab kt, F &&f) {
  krb5_kt_cursor cursor{};
  krb5_error_code code = krb5_kt_start_seq_get(ctx, kt, &cursor);
  if (code != 0)
    return code;
  krb5_keytab_entry entry{};
  while ((code = krb5_kt_next_entry(ctx, kt, &entry, &cursor)) == 0) {
    const bool more = f(entry);
    (void)krb5_free_keytab_entry_contents(ctx, &entry);
    if (!more)
      break;
  }
  (void)krb5_kt_end_seq_get(ctx, kt, &cursor);
  return code == KRB5_KT_END ? 0 : code;
}

bool is_host_principal(krb5_context ctx, krb5_const_principal p) {
  (void)ctx;
  if (p->length != 2 || p->data[0].length != 4)
    return false;
  return strncasecmp(p->data[0].data, "host", 4) == 0;
}

// A one-component name in kt (an account's own name) that has a key equal
// to one of principal's: the same account. Copied into *account.
bool account_with_same_key(krb5_context ctx, krb5_keytab kt,
                           krb5_const_principal principal,
                           krb5_principal *account) {
  std::vector<std::pair<krb5_enctype, Bytes>> keys;
  (void)for_each_entry(ctx, kt, [&](const krb5_keytab_entry &e) {
    if (krb5_principal_compare(ctx, e.principal, principal) != 0)
      keys.emplace_back(e.key.enctype,
                        Bytes(e.key.contents, e.key.contents + e.key.length));
    return true;
  });
  (void)for_each_entry(ctx, kt, [&](const krb5_keytab_entry &e) {
    if (e.principal->length != 1 ||
        !krb5_realm_compare(ctx, e.principal, principal))
      return true;
    const Bytes key(e.key.contents, e.key.contents + e.key.length);
    for (const auto &[enctype, bytes] : keys)
      if (enctype == e.key.enctype && bytes == key)
        return krb5_copy_principal(ctx, e.principal, account) != 0;
    return true;
  });
  return *account != nullptr;
}

// --- The ticket -------------------------------------------------------------

struct Ticket {
  std::string principal; // as given or found
  std::string keytab;    // the keytab's name
  Bytes ap_req;
};

// What a failure to get the ticket means, by the library's code.
std::string ticket_advice(krb5_error_code code, const std::string &principal,
                          const std::string &realm) {
  switch (code) {
  case KRB5_KDC_UNREACH:
    return "no KDC of " + realm +
           " answered: check the realm's kdc entries in krb5.conf (or its "
           "DNS SRV records) and that the KDC is reachable from here";
  case KRB5_REALM_UNKNOWN:
  case KRB5_REALM_CANT_RESOLVE:
    return "the Kerberos library knows no KDC for " + realm +
           ": add the realm to krb5.conf or its SRV records to DNS";
  case KRB5KDC_ERR_C_PRINCIPAL_UNKNOWN:
    return "the KDC knows no account named " + principal +
           ": the host is not (or no longer) joined to " + realm +
           ", or the keytab is another domain's; join again or write the "
           "account's keytab again";
  case KRB5KDC_ERR_PREAUTH_FAILED:
  case KRB5KRB_AP_ERR_BAD_INTEGRITY:
  case KRB5KRB_AP_ERR_MODIFIED:
    return "the keytab's key is not the account's current key: its "
           "password changed after the keytab was written (a rejoin, a "
           "reset); services here cannot accept tickets either; write the "
           "keytab again (join again, or export it from the DC)";
  case KRB5_KT_NOTFOUND:
    return "the keytab holds no key for " + principal +
           ": name a principal it holds (klist -k lists them) with "
           "--principal, or its keytab with --keytab";
  case KRB5_KT_KVNONOTFOUND:
  case KRB5KDC_ERR_ETYPE_NOSUPP:
    return "the keytab holds no key for " + principal +
           " of an encryption type the KDC accepts: write the keytab again "
           "with the account's current (AES) keys";
  case KRB5KRB_AP_ERR_SKEW:
    return "this host's clock and the KDC's differ by more than the allowed "
           "skew: synchronize the clock (NTP); logins fail the same way";
  case KRB5KDC_ERR_CLIENT_REVOKED:
    return "the account is disabled, locked or expired in the directory: "
           "enable it";
  case KRB5KDC_ERR_S_PRINCIPAL_UNKNOWN:
    return "the KDC knows no service named " + principal +
           ": clients cannot get tickets for it either; add the name to the "
           "account's service principal names (servicePrincipalName)";
  default:
    return "fix what the library names; clients logging in to " + principal +
           " likely meet the same";
  }
}

// How long one exchange with the KDC may take before the check gives up on
// it (the library's own retries over every KDC of a realm can take half a
// minute and more against one that takes the connection and never answers).
constexpr int kStepLimitMs = 10000;

// What the ticket child tells the check, one line each:
//   W TEXT             it now waits for TEXT (an exchange with the KDC)
//   R F|O TEXT\tADVICE the "login ticket" line
//   T PRINCIPAL\tKEYTAB\tHEX  the ticket, as an AP-REQ
struct TicketChild {
  int out;
  void wait_for(const std::string &what) const {
    (void)write_all(out, "W " + what + "\n");
  }
  void line(Status status, const std::string &text,
            const std::string &advice = "") const {
    std::string flat = text + "\t" + advice;
    std::replace(flat.begin(), flat.end(), '\n', ' ');
    (void)write_all(out, std::string("R ") +
                             (status == Status::ok ? "O " : "F ") + flat +
                             "\n");
  }
};

std::string hex(const Bytes &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (const uint8_t b : bytes) {
    text += digits[b >> 4U];
    text += digits[b & 15U];
  }
  return text;
}

Bytes unhex(const std::string &text) {
  Bytes bytes;
  const auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    bytes.push_back(
        static_cast<uint8_t>((nibble(text[i]) << 4) | nibble(text[i + 1])));
  return bytes;
}

// In the ticket child: gets the ticket and makes the AP-REQ, telling the
// check each exchange it waits for and the "login ticket" line.
void get_ticket(const LoginOptions &options, const TicketChild &say) {
  const qrl_krb5::Context c;
  krb5_context ctx = c.get();
  if (c.code() != 0) {
    say.line(Status::fail,
             "cannot start the Kerberos library: " +
                 qrl_krb5::message(nullptr, c.code()),
             "make krb5.conf readable and valid");
    return;
  }
  krb5_keytab raw_kt = nullptr;
  krb5_error_code code =
      options.keytab.empty()
          ? krb5_kt_default(ctx, &raw_kt)
          : krb5_kt_resolve(ctx, options.keytab.c_str(), &raw_kt);
  const qrl_krb5::Keytab kt(ctx, code == 0 ? raw_kt : nullptr);
  if (code != 0) {
    say.line(Status::fail,
             "cannot open the keytab " +
                 (options.keytab.empty() ? std::string("(the default)")
                                         : options.keytab) +
                 ": " + qrl_krb5::message(ctx, code),
             "name the service's keytab with --keytab");
    return;
  }
  Ticket t;
  t.keytab = kt.name();

  qrl_krb5::Principal principal(nullptr, {ctx});
  std::string how;
  if (!options.principal.empty()) {
    krb5_principal raw = nullptr;
    code = krb5_parse_name(ctx, options.principal.c_str(), &raw);
    principal.reset(raw);
    if (code != 0) {
      say.line(Status::fail,
               "cannot read the principal name '" + options.principal +
                   "': " + qrl_krb5::message(ctx, code),
               "name it as klist -k KEYTAB lists it");
      return;
    }
  } else {
    code = for_each_entry(ctx, kt.get(), [&](const krb5_keytab_entry &e) {
      if (!is_host_principal(ctx, e.principal))
        return true;
      krb5_principal raw = nullptr;
      (void)krb5_copy_principal(ctx, e.principal, &raw);
      principal.reset(raw);
      return false;
    });
    if (code != 0) {
      say.line(Status::fail,
               "cannot read the keytab " + t.keytab + ": " +
                   qrl_krb5::message(ctx, code) +
                   " (it is written when the host joins the realm)",
               "name another with --keytab");
      return;
    }
    if (principal == nullptr) {
      say.line(Status::fail,
               "the keytab " + t.keytab + " holds no host/... principal",
               "name the service's principal with --principal (and its "
               "keytab with --keytab)");
      return;
    }
    how = ", the first host principal in the keytab";
  }
  t.principal = qrl_krb5::unparse(ctx, principal.get());
  const std::string realm(principal->realm.data, principal->realm.length);
  const std::string who = t.principal + " (keytab " + t.keytab + how + ")";

  krb5_ccache cc = nullptr;
  code = krb5_cc_new_unique(ctx, "MEMORY", nullptr, &cc);
  if (code != 0) {
    say.line(Status::fail,
             "cannot make a memory credential cache: " +
                 qrl_krb5::message(ctx, code),
             "run the check again");
    return;
  }
  struct CacheGuard {
    krb5_context ctx;
    krb5_ccache cc;
    ~CacheGuard() { (void)krb5_cc_destroy(ctx, cc); }
  } cache_guard{ctx, cc};

  krb5_get_init_creds_opt *opt = nullptr;
  code = krb5_get_init_creds_opt_alloc(ctx, &opt);
  if (code == 0) {
    krb5_get_init_creds_opt_set_forwardable(opt, 0);
    krb5_get_init_creds_opt_set_proxiable(opt, 0);
    code = krb5_get_init_creds_opt_set_out_ccache(ctx, opt, cc);
  }
  const std::string limit =
      " (giving up after " + std::to_string(kStepLimitMs / 1000) + " s)";
  krb5_creds tgt{};
  if (code == 0) {
    say.wait_for("the KDC of " + realm + " to give an initial ticket to " +
                 t.principal + limit);
    code = krb5_get_init_creds_keytab(ctx, &tgt, principal.get(), kt.get(), 0,
                                      nullptr, opt);
  }
  // Active Directory gives initial tickets only to an account's own name
  // (sAMAccountName, such as HOST$ or the service account's name), not to
  // its service names; keytabs of joined hosts carry that name with the
  // same keys. The ticket for the service is then asked for as that
  // account, as a user's login asks for it.
  std::string as_client;
  if (code == KRB5KDC_ERR_C_PRINCIPAL_UNKNOWN && principal->length > 1) {
    krb5_principal raw = nullptr;
    const bool found =
        account_with_same_key(ctx, kt.get(), principal.get(), &raw);
    const qrl_krb5::Principal account(raw, {ctx});
    if (found) {
      as_client = qrl_krb5::unparse(ctx, account.get());
      say.wait_for("the KDC of " + realm + " to give an initial ticket to " +
                   as_client + limit);
      code = krb5_get_init_creds_keytab(ctx, &tgt, account.get(), kt.get(), 0,
                                        nullptr, opt);
    } else {
      krb5_get_init_creds_opt_free(ctx, opt);
      say.line(Status::fail,
               who + ": the KDC of " + realm + " gives no initial ticket to " +
                   t.principal +
                   " (Active Directory gives them only to an account's own "
                   "name), and the keytab holds no other name with the same "
                   "key",
               "add the account's own name (e.g. HOST$ or the service "
               "account's name) to the keytab, as joining does (samba-tool "
               "domain exportkeytab --principal=NAME, adcli, net ads keytab "
               "add)");
      return;
    }
  }
  krb5_get_init_creds_opt_free(ctx, opt);
  if (code != 0) {
    const std::string client = as_client.empty() ? t.principal : as_client;
    say.line(Status::fail,
             who + ": the KDC of " + realm + " gave " + client +
                 " no initial ticket for the keytab's key: " +
                 qrl_krb5::message(ctx, code),
             ticket_advice(code, client, realm));
    return;
  }
  const std::string initial =
      as_client.empty()
          ? "initial ticket as itself"
          : "initial ticket as " + as_client +
                ", the account's own name with the same key in the keytab";

  krb5_creds in{};
  in.client = tgt.client;
  in.server = principal.get();
  krb5_creds *service = nullptr;
  say.wait_for("the KDC of " + realm + " to give a ticket for the service " +
               t.principal + limit);
  code = krb5_get_credentials(ctx, 0, cc, &in, &service);
  krb5_free_cred_contents(ctx, &tgt);
  if (code != 0) {
    say.line(Status::fail,
             who + ": the KDC of " + realm +
                 " gave an initial ticket but no service ticket for " +
                 t.principal + ": " + qrl_krb5::message(ctx, code),
             ticket_advice(code, t.principal, realm));
    return;
  }
  krb5_ticket *decoded = nullptr;
  std::string about;
  if (krb5_decode_ticket(&service->ticket, &decoded) == 0) {
    about = enctype_name(decoded->enc_part.enctype) + ", kvno " +
            std::to_string(decoded->enc_part.kvno) + ", ";
    krb5_free_ticket(ctx, decoded);
  }
  about += "authenticated " + utc(service->times.authtime) + ", valid until " +
           utc(service->times.endtime);

  krb5_auth_context ac = nullptr;
  krb5_data ap_req{};
  code = krb5_auth_con_init(ctx, &ac);
  if (code == 0)
    code = krb5_mk_req_extended(ctx, &ac, 0, nullptr, service, &ap_req);
  if (ac != nullptr)
    (void)krb5_auth_con_free(ctx, ac);
  krb5_free_creds(ctx, service);
  if (code != 0) {
    say.line(Status::fail,
             who + ": cannot make an AP-REQ with the service ticket: " +
                 qrl_krb5::message(ctx, code),
             "run the check again");
    return;
  }
  const auto *bytes = reinterpret_cast<const uint8_t *>(ap_req.data);
  t.ap_req.assign(bytes, bytes + ap_req.length);
  krb5_free_data_contents(ctx, &ap_req);

  say.line(Status::ok,
           who + " got a service ticket to itself from the KDC of " + realm +
               " with the keytab's key, the way a login's ticket is issued (" +
               initial + ", then a ticket for the service): " + about);
  (void)write_all(say.out, "T " + t.principal + "\t" + t.keytab + "\t" +
                               hex(t.ap_req) + "\n");
}

// Gets the ticket in a child, each exchange with the KDC within
// kStepLimitMs; prints what it waits for and the "login ticket" line.
std::optional<Ticket> ticket_in_child(const LoginOptions &options) {
  const std::string check = "login ticket";
  std::string waiting; // the exchange the child waits for
  std::optional<Ticket> ticket;
  bool reported = false;
  const auto end = run_in_child(
      {kStepLimitMs, true,
       [&](const std::string &l) {
         if (l.rfind("W ", 0) == 0) {
           waiting = l.substr(2);
           // Said at once, so that whoever watches knows what it waits for.
           if (text_output() != TextOutput::none) {
             (void)std::printf("wait %s\n",
                               wrap(check + ": waiting for " + waiting,
                                    text_output() == TextOutput::wrapped
                                        ? 100
                                        : std::string::npos,
                                    "     ", 5)
                                   .c_str());
             (void)std::fflush(stdout);
           }
         } else if (l.rfind("R ", 0) == 0 && l.size() > 4) {
           const std::string text = l.substr(4);
           const size_t tab = text.find('\t');
           report(l[2] == 'O' ? Status::ok : Status::fail, check,
                  text.substr(0, tab),
                  tab == std::string::npos ? "" : text.substr(tab + 1));
           reported = true;
           waiting.clear();
         } else if (l.rfind("T ", 0) == 0) {
           const std::string text = l.substr(2);
           const size_t a = text.find('\t');
           const size_t b = a == std::string::npos ? a : text.find('\t', a + 1);
           if (b != std::string::npos)
             ticket = Ticket{text.substr(0, a), text.substr(a + 1, b - a - 1),
                             unhex(text.substr(b + 1))};
         }
       }},
      [&](int out) { get_ticket(options, TicketChild{out}); });
  if (!end) {
    report(Status::fail, check,
           "cannot start a child to get the ticket in: " +
               std::string(std::strerror(errno)),
           "run the check again");
    return std::nullopt;
  }
  if (end->kind == ChildEnd::Kind::timed_out && !waiting.empty()) {
    report(Status::fail, check,
           "gave up waiting for " + waiting +
               ": the KDC took the connection or the request and did not "
               "answer, and logins to services here wait on it the same way",
           "check the realm's kdc entries in krb5.conf (or its DNS SRV "
           "records) and that the KDC there is running and answers");
    return std::nullopt;
  }
  if (!reported) {
    report(Status::fail, check,
           end->kind == ChildEnd::Kind::signaled
               ? "the child getting the ticket was killed by " +
                     signal_name(end->code)
               : "the child getting the ticket ended without an answer",
           "run the check again");
    return std::nullopt;
  }
  return ticket;
}

// --- Accepting it, in a child per user ---------------------------------------

// What a child says about its acceptance: a letter, a text, the PAC.
//   O  accepted; the PAC verified      N  accepted; no PAC in the ticket
//   V  accepted; the PAC did not verify  F  not accepted (or set-up failed)
struct Answer {
  char status = 'F';
  std::string text;
  std::string who; // the child's uid, gid and groups when it accepted
  Bytes pac;
  pid_t pid = 0; // the child's
};

// Copies principal's keys from the keytab into the memory keytab.
std::string copy_keys(krb5_context ctx, const std::string &from,
                      krb5_const_principal principal, krb5_keytab to) {
  krb5_keytab raw = nullptr;
  krb5_error_code code = krb5_kt_resolve(ctx, from.c_str(), &raw);
  const qrl_krb5::Keytab kt(ctx, code == 0 ? raw : nullptr);
  size_t copied = 0;
  krb5_error_code added = 0;
  if (code == 0)
    code = for_each_entry(ctx, kt.get(), [&](krb5_keytab_entry &e) {
      if (krb5_principal_compare(ctx, e.principal, principal) == 0)
        return true;
      added = krb5_kt_add_entry(ctx, to, &e);
      copied += added == 0 ? 1 : 0;
      return added == 0;
    });
  if (code == 0)
    code = added;
  if (code != 0)
    return "cannot copy the keys from " + from +
           " into a memory keytab: " + qrl_krb5::message(ctx, code);
  if (copied == 0)
    return from + " holds no keys for the principal";
  return "";
}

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

// Runs accept_in_child in a child with a time limit; the answer, or a
// failure that says how the child ended.
Answer accept_as(const Ticket &t, const User &u) {
  Answer a;
  const auto end = run_in_child({kAcceptLimitMs, false, nullptr}, [&](int out) {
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

// --- The PAC line
// -------------------------------------------------------------

struct NoPac {
  std::string what;
  std::string advice;
};
NoPac no_pac_cause(const std::string &principal) {
  return {"the KDC issued the ticket for " + principal +
              " without a PAC, so logins to it carry none and the module has "
              "nothing to deliver",
          "on an Active Directory DC the likely cause is the service "
          "account's \"no authorization data required\" flag "
          "(NO_AUTH_DATA_REQUIRED, 0x2000000 in its userAccountControl): "
          "clear it. On an MIT KDC: the principal's +no_auth_data_required "
          "(kadmin: modprinc -no_auth_data_required " +
              principal + ") or disable_pac in the realm's kdc.conf"};
}

std::string describe_pac(krb5_context ctx, const Bytes &bytes) {
  std::string text = "the ticket carries a PAC of " +
                     std::to_string(bytes.size()) + " bytes, sha256 " +
                     sha256_hex(bytes.data(), bytes.size());
  krb5_pac pac = nullptr;
  const krb5_error_code code =
      krb5_pac_parse(ctx, bytes.data(), bytes.size(), &pac);
  if (code != 0)
    return text +
           "; the library cannot read it: " + qrl_krb5::message(ctx, code);
  size_t count = 0;
  krb5_ui_4 *types = nullptr;
  std::string names;
  bool has_logon = false;
  if (krb5_pac_get_types(ctx, pac, &count, &types) == 0) {
    for (size_t i = 0; i < count; ++i) {
      names += (names.empty() ? "" : ", ") + pac_buffer_name(types[i]);
      has_logon = has_logon || types[i] == 1;
    }
    free(types); // NOLINT(cppcoreguidelines-no-malloc): the library's
  }
  text += ", buffers " + names;
  if (!has_logon) {
    krb5_pac_free(ctx, pac);
    return text + "; no logon information (buffer 1), so no user SID or "
                  "groups: an MIT KDC puts none in its PACs, an AD DC always "
                  "does";
  }
  krb5_data buffer{};
  LogonInfo info;
  std::string error = "cannot get the logon information buffer";
  if (krb5_pac_get_buffer(ctx, pac, 1, &buffer) == 0) {
    error = decode_logon_info(reinterpret_cast<const uint8_t *>(buffer.data),
                              buffer.length, info);
    krb5_free_data_contents(ctx, &buffer);
  }
  krb5_pac_free(ctx, pac);
  if (!error.empty())
    return text + "; cannot read its logon information: " + error;
  const auto count_of = [](uint32_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  text += "; user " + info.user_sid + " (" + info.domain_name + "\\" +
          info.account_name + "), " +
          count_of(info.group_count, "group", "groups") + ", " +
          count_of(info.extra_sid_count, "extra SID", "extra SIDs");
  if (info.resource_group_count != 0)
    text += ", " + count_of(info.resource_group_count, "resource group",
                            "resource groups");
  return text;
}

} // namespace

// "uid U, gid G, groups a,b" of the calling process.
std::string identity() {
  std::vector<gid_t> groups(
      static_cast<size_t>(std::max(getgroups(0, nullptr), 0)));
  const int n = getgroups(static_cast<int>(groups.size()), groups.data());
  groups.resize(static_cast<size_t>(std::max(n, 0)));
  if (std::find(groups.begin(), groups.end(), getgid()) == groups.end())
    groups.insert(groups.begin(), getgid());
  std::string names;
  for (const gid_t g : groups) {
    const group *gr = getgrgid(g);
    names += (names.empty() ? "" : ",") +
             (gr != nullptr ? std::string(gr->gr_name) : std::to_string(g));
  }
  return "uid " + std::to_string(getuid()) + ", gid " +
         std::to_string(getgid()) + ", groups " + names;
}

void check_login(Host &host) {
  if (!host.login)
    return;
  std::vector<User> users;
  for (const User &u : host.users)
    if (u.unknown.empty()) // an unknown --as user has its FAIL line already
      users.push_back(u);
  const std::optional<Ticket> ticket = ticket_in_child(host.login_options);
  if (!ticket) {
    report(Status::skip, "login PAC", "there is no ticket (see above)");
    for (const User &u : users)
      report(Status::skip, "login as " + u.name,
             "there is no ticket to accept (see the login ticket line)");
    return;
  }
  std::vector<Answer> answers;
  answers.reserve(users.size());
  for (const User &u : users)
    answers.push_back(accept_as(*ticket, u));

  // The PAC as the first acceptance found it (all see the same ticket).
  const auto first =
      std::find_if(answers.begin(), answers.end(), [](const Answer &a) {
        return a.status == 'O' || a.status == 'V' || a.status == 'N';
      });
  if (first == answers.end()) {
    report(Status::skip, "login PAC",
           "the ticket was not accepted (see the login as lines)");
  } else if (first->status == 'N') {
    const NoPac why = no_pac_cause(ticket->principal);
    report(Status::fail, "login PAC", why.what, why.advice);
  } else {
    // A logon-information buffer this command cannot read is said so, but
    // is no failure of the host: the module delivers the PAC whole.
    const qrl_krb5::Context c;
    const std::string text =
        c.code() == 0 ? describe_pac(c.get(), first->pac)
                      : "the ticket carries a PAC of " +
                            std::to_string(first->pac.size()) + " bytes";
    if (first->status == 'O')
      report(Status::ok, "login PAC", text);
    else
      report(Status::fail, "login PAC",
             text + "; it does not verify with the service key",
             "write the keytab again with the account's current keys");
  }
  for (size_t i = 0; i < users.size(); ++i) {
    Answer &a = answers[i];
    if (a.status == 'O')
      a.text += host.loaded.ok
                    ? "; the module in this process (pid " +
                          std::to_string(a.pid) +
                          ") then handed it to the agent, as it does for "
                          "every login accepted here"
                    : "; the module did not load (see the module line), so "
                      "nothing was delivered";
    if (!a.who.empty())
      a.text += " (" + a.who + ")";
    report(a.status == 'O' || a.status == 'N' ? Status::ok : Status::fail,
           "login as " + users[i].name, a.text);
  }
}

} // namespace qrl_check
