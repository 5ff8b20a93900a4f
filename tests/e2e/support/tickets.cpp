// AP-REQs from the KDC or forged with the service key, and an in-process
// acceptor.
#include <stdexcept>

#include "authdata_table.h"
#include "forged_pacs.h"
#include "pac_builder.h"
#include "tickets.h"

namespace qrl_e2e {

namespace {

// Makes AP-REQs in two ways, from a ticket the KDC issued or from one built here and encrypted
// with the service's own key, and can play the acceptor for either. A forged request starts from a
// ServiceKey read from a keytab, and its PACs are placed in the ticket's authorization data before
// encryption. On the reading side, a decrypted ticket is reduced to client, times and PACs,
// whether it came from the ccache or from an accepted request. Library errors become exceptions
// through check(), except where a caller needs the code itself.
[[noreturn]] void fail(krb5_context ctx, krb5_error_code code,
                       const std::string &what) {
  const char *msg = krb5_get_error_message(ctx, code);
  std::string text = what + ": " + msg;
  krb5_free_error_message(ctx, msg);
  throw std::runtime_error(text);
}

void check(krb5_context ctx, krb5_error_code code, const std::string &what) {
  if (code != 0)
    fail(ctx, code, what);
}

// Frees a library-allocated object with its own release function.
template <typename T, void (*Free)(krb5_context, T *)> struct Owned {
  krb5_context ctx;
  // Starts null so that &x.p can be handed to a library call as its output; if the call leaves it
  // null, the destructor frees nothing.
  T *p = nullptr;
  explicit Owned(krb5_context c) : ctx(c) {}
  ~Owned() {
    if (p != nullptr)
      Free(ctx, p);
  }
  // A copy would free the same object twice.
  Owned(const Owned &) = delete;
  Owned &operator=(const Owned &) = delete;
};

// These wrappers give the library's release functions the exact signature that Owned takes as a
// template argument.
void free_principal(krb5_context ctx, krb5_principal_data *p) {
  krb5_free_principal(ctx, p);
}
void free_creds(krb5_context ctx, krb5_creds *c) { krb5_free_creds(ctx, c); }
void free_auth_con(krb5_context ctx, _krb5_auth_context *a) {
  krb5_auth_con_free(ctx, a);
}
void free_data(krb5_context ctx, krb5_data *d) { krb5_free_data(ctx, d); }
void free_ticket(krb5_context ctx, krb5_ticket *t) { krb5_free_ticket(ctx, t); }
// Owns a null-terminated array of pointers, which Owned's single-object form does not fit.
// krb5_free_authdata accepts a null list.
struct AuthdataList {
  krb5_context ctx;
  krb5_authdata **list = nullptr;
  explicit AuthdataList(krb5_context c) : ctx(c) {}
  ~AuthdataList() { krb5_free_authdata(ctx, list); }
  AuthdataList(const AuthdataList &) = delete;
  AuthdataList &operator=(const AuthdataList &) = delete;
};

// The keyblock is held by value, so only its contents are freed. Zero initialisation keeps that
// harmless when key creation fails.
struct SessionKey {
  krb5_context ctx;
  krb5_keyblock key{};
  explicit SessionKey(krb5_context c) : ctx(c) {}
  ~SessionKey() { krb5_free_keyblock_contents(ctx, &key); }
  SessionKey(const SessionKey &) = delete;
  SessionKey &operator=(const SessionKey &) = delete;
};

using Principal = Owned<krb5_principal_data, free_principal>;

// The caller owns the result and must release it with krb5_free_principal, usually by storing it
// in a Principal.
krb5_principal_data *parse(krb5_context ctx, const std::string &name) {
  krb5_principal p = nullptr;
  check(ctx, krb5_parse_name(ctx, name.c_str(), &p),
        "cannot parse principal name " + name);
  return p;
}

// An empty name selects the default keytab. The caller must close the handle.
krb5_keytab open_keytab(krb5_context ctx, const std::string &keytab) {
  krb5_keytab kt = nullptr;
  if (keytab.empty())
    check(ctx, krb5_kt_default(ctx, &kt), "cannot open the default keytab");
  else
    check(ctx, krb5_kt_resolve(ctx, keytab.c_str(), &kt),
          "cannot open keytab " + keytab);
  return kt;
}

// Copies the bytes out and releases the library's buffer, so d holds no data afterwards.
Bytes take(krb5_context ctx, krb5_data &d) {
  Bytes out(d.data, d.data + d.length);
  krb5_free_data_contents(ctx, &d);
  return out;
}

} // namespace

ServiceKey::ServiceKey(krb5_context c, const std::string &keytab,
                       const std::string &principal, krb5_enctype enctype)
    : ctx(c) {
  krb5_keytab kt = open_keytab(ctx, keytab);
  Principal server(ctx);
  server.p = parse(ctx, principal);
  krb5_keytab_entry entry{};
  const krb5_error_code ret =
      krb5_kt_get_entry(ctx, kt, server.p, 0, enctype, &entry);
  krb5_kt_close(ctx, kt);
  check(ctx, ret,
        "no key for " + principal + " in keytab " +
            (keytab.empty() ? std::string("(default)") : keytab));
  // Kept so that a forged ticket can name the key version that the acceptor has to look up in its
  // keytab.
  kvno = entry.vno;
  const krb5_error_code copied = krb5_copy_keyblock(ctx, &entry.key, &key);
  // The entry is released before the copy's result is checked, so a throw does not leak it. The
  // key has to be a copy because the entry's own key goes away here.
  krb5_free_keytab_entry_contents(ctx, &entry);
  check(ctx, copied, "krb5_copy_keyblock");
}

ServiceKey::~ServiceKey() {
  if (key != nullptr)
    krb5_free_keyblock(ctx, key);
}

// Does the KDC's work locally: fills in the encrypted part, encrypts it with the service key and
// encodes the ticket. It then presents that ticket and its session key as ordinary credentials, so
// that the library builds the AP-REQ as a real client would.
Bytes forge_ap_req(krb5_context ctx, const ServiceKey &key,
                   const ForgeSpec &forge) {
  Principal client(ctx);
  client.p = parse(ctx, forge.client);
  Principal server(ctx);
  server.p = parse(ctx, forge.server);

  krb5_timestamp now = 0;
  check(ctx, krb5_timeofday(ctx, &now), "krb5_timeofday");
  krb5_ticket_times times{};
  // An authtime of 0 means now. The end counts from now, not from authtime: with authtime 60 s ago
  // and a lifetime of 300, the ticket spans 360 s and has 300 s left.
  times.authtime = forge.authtime != 0 ? forge.authtime : now;
  times.starttime = times.authtime;
  times.endtime = now + forge.lifetime;

  SessionKey session(ctx);
  check(ctx, krb5_c_make_random_key(ctx, key.key->enctype, &session.key),
        "krb5_c_make_random_key");

  // The PAC elements, then (unless bare) their AD-IF-RELEVANT container.
  std::vector<krb5_authdata> elements(forge.pacs.size());
  // Holds pointers into elements, which is sized up front and must not grow, or they would dangle.
  std::vector<krb5_authdata *> list;
  for (size_t i = 0; i < forge.pacs.size(); ++i) {
    elements[i].magic = KV5M_AUTHDATA;
    elements[i].ad_type = KRB5_AUTHDATA_WIN2K_PAC;
    elements[i].length = static_cast<unsigned int>(forge.pacs[i].size());
    // Points at the caller's bytes without copying them, so elements does not own its contents and
    // must not go to krb5_free_authdata.
    elements[i].contents = const_cast<krb5_octet *>(forge.pacs[i].data());
    list.push_back(&elements[i]);
  }
  list.push_back(nullptr);
  AuthdataList kdc_issued(ctx);
  krb5_authdata **ad = list.data();
  // Wraps the PACs in an AD-KDC-ISSUED element, checksummed with the session key and naming the
  // server as issuer. From here ad refers to that one element instead of the raw PACs.
  if (forge.kdc_issued && !forge.pacs.empty()) {
    check(ctx,
          krb5_make_authdata_kdc_issued(ctx, &session.key, server.p, ad,
                                        &kdc_issued.list),
          "krb5_make_authdata_kdc_issued");
    ad = kdc_issued.list;
  }
  AuthdataList container(ctx);

  krb5_enc_tkt_part enc{};
  enc.magic = KV5M_ENC_TKT_PART;
  enc.flags = TKT_FLG_INITIAL | TKT_FLG_PRE_AUTH;
  enc.session = &session.key;
  enc.client = client.p;
  enc.transited.tr_type = KRB5_DOMAIN_X500_COMPRESS;
  enc.times = times;
  if (!forge.pacs.empty()) {
    // All elements go into a single container, so two PACs become one AD-IF-RELEVANT element
    // holding both. Without it they sit directly in the ticket. With no PAC at all,
    // authorization_data stays null.
    if (forge.if_relevant) {
      check(ctx,
            krb5_encode_authdata_container(ctx, KRB5_AUTHDATA_IF_RELEVANT, ad,
                                           &container.list),
            "krb5_encode_authdata_container");
      enc.authorization_data = container.list;
    } else {
      enc.authorization_data = ad;
    }
  }

  krb5_ticket ticket{};
  ticket.magic = KV5M_TICKET;
  ticket.server = server.p;
  ticket.enc_part.kvno = key.kvno;
  ticket.enc_part2 = &enc;
  check(ctx, krb5_encrypt_tkt_part(ctx, key.key, &ticket),
        "krb5_encrypt_tkt_part");
  Owned<krb5_data, free_data> encoded(ctx);
  const krb5_error_code enc_ret = encode_krb5_ticket(&ticket, &encoded.p);
  // The encryption allocated this buffer inside a ticket that otherwise only borrows its fields,
  // so it is freed by hand. That comes after encoding, which reads it, and before the check, which
  // may throw.
  krb5_free_data_contents(ctx, &ticket.enc_part.ciphertext);
  check(ctx, enc_ret, "encode_krb5_ticket");

  // A shallow view: the principals, session key and encoded ticket still belong to the objects
  // above, so creds must not be freed itself.
  krb5_creds creds{};
  creds.client = client.p;
  creds.server = server.p;
  creds.keyblock = session.key;
  creds.times = times;
  creds.ticket = *encoded.p;
  Owned<_krb5_auth_context, free_auth_con> ac(ctx);
  krb5_data out{};
  // With ac.p null the library creates the auth context, which Owned then frees. Options of 0
  // request no mutual authentication.
  check(ctx, krb5_mk_req_extended(ctx, &ac.p, 0, nullptr, &creds, &out),
        "krb5_mk_req_extended");
  return take(ctx, out);
}

// Needs a default ccache with the client's credentials. krb5_get_credentials uses a service ticket
// already cached there and otherwise asks the KDC for one.
Bytes kdc_ap_req(krb5_context ctx, const std::string &server) {
  krb5_ccache cc = nullptr;
  check(ctx, krb5_cc_default(ctx, &cc), "cannot open the default ccache");
  krb5_creds in{};
  Principal client(ctx);
  Principal service(ctx);
  krb5_error_code ret = krb5_cc_get_principal(ctx, cc, &client.p);
  if (ret == 0) {
    service.p = parse(ctx, server);
    in.client = client.p;
    in.server = service.p;
  }
  Owned<krb5_creds, free_creds> out(ctx);
  if (ret == 0)
    ret = krb5_get_credentials(ctx, 0, cc, &in, &out.p);
  // The ccache is closed before ret is checked, so neither library failure above leaves it open.
  krb5_cc_close(ctx, cc);
  check(ctx, ret, "cannot get a service ticket for " + server);
  Owned<_krb5_auth_context, free_auth_con> ac(ctx);
  krb5_data req{};
  check(ctx, krb5_mk_req_extended(ctx, &ac.p, 0, nullptr, out.p, &req),
        "krb5_mk_req_extended");
  return take(ctx, req);
}

namespace {

// Collects PACs at the top level and one level down inside AD-IF-RELEVANT, in ticket order: a bare
// PAC followed by a container of two gives three. Other elements, such as an AD-KDC-ISSUED
// wrapper, are skipped along with whatever they hold.
std::vector<Bytes> ticket_pacs(krb5_context ctx, const krb5_enc_tkt_part *enc) {
  std::vector<Bytes> pacs;
  if (enc == nullptr || enc->authorization_data == nullptr)
    return pacs;
  for (krb5_authdata **a = enc->authorization_data; *a != nullptr; ++a) {
    if ((*a)->ad_type == KRB5_AUTHDATA_WIN2K_PAC) {
      pacs.emplace_back((*a)->contents, (*a)->contents + (*a)->length);
    } else if ((*a)->ad_type == KRB5_AUTHDATA_IF_RELEVANT) {
      krb5_authdata **inner = nullptr;
      check(ctx,
            krb5_decode_authdata_container(ctx, KRB5_AUTHDATA_IF_RELEVANT, *a,
                                           &inner),
            "krb5_decode_authdata_container");
      for (krb5_authdata **i = inner; i != nullptr && *i != nullptr; ++i)
        if ((*i)->ad_type == KRB5_AUTHDATA_WIN2K_PAC)
          pacs.emplace_back((*i)->contents, (*i)->contents + (*i)->length);
      krb5_free_authdata(ctx, inner);
    }
  }
  return pacs;
}

// enc must not be null: ticket_pacs tolerates that, but the client name is read first.
TicketContents contents(krb5_context ctx, const krb5_enc_tkt_part *enc) {
  TicketContents t;
  char *name = nullptr;
  check(ctx, krb5_unparse_name(ctx, enc->client, &name), "krb5_unparse_name");
  t.client = name;
  krb5_free_unparsed_name(ctx, name);
  t.authtime = enc->times.authtime;
  t.endtime = enc->times.endtime;
  t.pacs = ticket_pacs(ctx, enc);
  return t;
}

} // namespace

ForgedApReq forge_realm_ap_req(krb5_context ctx, const Realm &realm,
                               const ForgedPacSpec &wanted) {
  return forge_service_ap_req(ctx, realm.keytab(), realm.service_principal(),
                              realm.user_principal(), wanted);
}

ForgedApReq forge_service_ap_req(krb5_context ctx, const std::string &keytab,
                                 const std::string &server,
                                 const std::string &client,
                                 const ForgedPacSpec &wanted) {
  const ServiceKey key(ctx, keytab, server);
  qrl_test::Krb5 k;
  krb5_keyblock *kdc_key = k.random_key();
  ForgeSpec forge;
  forge.client = client;
  forge.server = server;
  krb5_timeofday(ctx, &forge.authtime);
  forge.authtime -= 60;
  ForgedApReq f;
  if (wanted.with_pac) {
    krb5_principal client = k.principal(forge.client);
    const qrl_test::PacFor genuine{client, forge.authtime, key.key, kdc_key,
                                   wanted.size};
    f.pac = wanted.forgery
                ? qrl_test::forged_pac(ctx, *wanted.forgery, genuine)
                : qrl_test::signed_pac(ctx, client, forge.authtime, key.key,
                                       kdc_key, wanted.size);
    forge.pacs = {f.pac};
    krb5_free_principal(k.ctx, client);
  }
  krb5_free_keyblock(k.ctx, kdc_key);
  f.ap_req = forge_ap_req(ctx, key, forge);
  return f;
}

// Returns the verification result instead of throwing, so a caller can expect a failure; a PAC or
// client name that does not parse still throws.
krb5_error_code verify_with_service_key(krb5_context ctx, const Bytes &pac,
                                        const TicketContents &t,
                                        const ServiceKey &key) {
  krb5_pac parsed = nullptr;
  qrl_test::check(ctx, krb5_pac_parse(ctx, pac.data(), pac.size(), &parsed),
                  "krb5_pac_parse");
  krb5_principal client = nullptr;
  qrl_test::check(ctx, krb5_parse_name(ctx, t.client.c_str(), &client),
                  "krb5_parse_name");
  const krb5_error_code ret =
      krb5_pac_verify(ctx, parsed, t.authtime, client, key.key, nullptr);
  krb5_free_principal(ctx, client);
  krb5_pac_free(ctx, parsed);
  return ret;
}

TicketContents cached_ticket(krb5_context ctx, const std::string &server,
                             const std::string &keytab) {
  krb5_ccache cc = nullptr;
  check(ctx, krb5_cc_default(ctx, &cc), "cannot open the default ccache");
  Principal client(ctx);
  Principal service(ctx);
  krb5_creds match{};
  krb5_creds creds{};
  krb5_error_code ret = krb5_cc_get_principal(ctx, cc, &client.p);
  if (ret == 0) {
    service.p = parse(ctx, server);
    match.client = client.p;
    match.server = service.p;
    // Looks only in the cache and never contacts the KDC, unlike kdc_ap_req, so a missing ticket
    // is an error.
    ret = krb5_cc_retrieve_cred(ctx, cc, 0, &match, &creds);
  }
  krb5_cc_close(ctx, cc);
  check(ctx, ret, "no ticket for " + server + " in the default ccache");
  Owned<krb5_ticket, free_ticket> ticket(ctx);
  ret = krb5_decode_ticket(&creds.ticket, &ticket.p);
  krb5_free_cred_contents(ctx, &creds);
  check(ctx, ret, "krb5_decode_ticket");
  krb5_keytab kt = open_keytab(ctx, keytab);
  // Decrypts in place and fills enc_part2, which contents() reads below.
  ret = krb5_server_decrypt_ticket_keytab(ctx, kt, ticket.p);
  krb5_kt_close(ctx, kt);
  check(ctx, ret, "cannot decrypt the cached ticket for " + server);
  return contents(ctx, ticket.p->enc_part2);
}

// A refused request is a normal result: code and error are set and ticket keeps its defaults, so
// code must be checked first. Only a keytab that cannot be opened, or a ticket that cannot be read
// after acceptance, throws.
Accepted accept_ap_req(krb5_context ctx, const Bytes &ap_req,
                       const std::string &keytab) {
  Accepted result;
  krb5_keytab kt = open_keytab(ctx, keytab);
  Owned<_krb5_auth_context, free_auth_con> ac(ctx);
  Owned<krb5_ticket, free_ticket> ticket(ctx);
  krb5_data in{};
  in.data = reinterpret_cast<char *>(const_cast<uint8_t *>(ap_req.data()));
  in.length = static_cast<unsigned int>(ap_req.size());
  const double start = now_ms();
  // The null server lets any principal in the keytab match. Only this call is timed; opening and
  // closing the keytab fall outside millis.
  result.code = krb5_rd_req(ctx, &ac.p, &in, nullptr, kt, nullptr, &ticket.p);
  result.millis = now_ms() - start;
  krb5_kt_close(ctx, kt);
  if (result.code != 0) {
    const char *msg = krb5_get_error_message(ctx, result.code);
    result.error = msg;
    krb5_free_error_message(ctx, msg);
    return result;
  }
  result.ticket = contents(ctx, ticket.p->enc_part2);
  return result;
}

} // namespace qrl_e2e
