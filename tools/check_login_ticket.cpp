// --login's ticket: in a child, initial credentials with the keytab's key
// and a service ticket to the same principal, each exchange with the KDC
// within a time limit, made into the AP-REQ that each user's child accepts.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "check_child.h"
#include "check_login_parts.h"
#include "check_report.h"
#include "krb5_handles.h"
#include "qrl_hex.h"

namespace qrl_check {
namespace {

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
                               qrl_hex::hex(t.ap_req) + "\n");
}

} // namespace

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
           progress(check, "waiting for " + waiting);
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
                             qrl_hex::unhex(text.substr(b + 1))};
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

} // namespace qrl_check
