// Tickets: AP-REQs from the KDC, or forged here with the service key so that
// a test chooses the PAC bytes; an in-process acceptor (krb5_rd_req with
// the keytab); the cached ticket as the KDC issued it (tickets.cpp).
#ifndef QRL_E2E_TICKETS_H
#define QRL_E2E_TICKETS_H

#include <krb5/krb5.h>

#include <optional>
#include <string>
#include <vector>

#include "forged_pacs.h"
#include "process.h"
#include "realm.h"

#include "qrl_hex.h"

namespace qrl_e2e {

// A service key read from a keytab (the default keytab when empty) with
// krb5_kt_get_entry: the highest kvno.
struct ServiceKey {
  krb5_keyblock *key = nullptr; // owned
  krb5_kvno kvno = 0;
  krb5_context ctx = nullptr;
  ServiceKey() = default;
  ServiceKey(krb5_context ctx, const std::string &keytab,
             const std::string &principal,
             krb5_enctype enctype = ENCTYPE_AES256_CTS_HMAC_SHA1_96);
  ~ServiceKey();
  ServiceKey(const ServiceKey &) = delete;
  ServiceKey &operator=(const ServiceKey &) = delete;
};

// What goes into a forged ticket.
struct ForgeSpec {
  std::string client;          // principal name
  std::string server;          // principal name; its key encrypts the ticket
  krb5_timestamp authtime = 0; // 0: now
  krb5_deltat lifetime = 3600;
  // Each entry becomes one authorization-data element of type 128, in order
  // (empty bytes give a zero-length element). None: no authorization data.
  std::vector<Bytes> pacs;
  // The elements inside one AD-IF-RELEVANT container (as a KDC puts them),
  // or bare in the ticket.
  bool if_relevant = true;
  // Wrap the elements in an AD-KDCIssued container (signed with the ticket's
  // session key) first: the library then keeps them from the module.
  bool kdc_issued = false;
};

// An AP-REQ for a ticket built here: the enc-part is filled from forge,
// encrypted with key (krb5_encrypt_tkt_part), the ticket encoded
// (encode_krb5_ticket) and the AP-REQ made from hand-filled credentials
// (krb5_mk_req_extended) with a fresh session key.
Bytes forge_ap_req(krb5_context ctx, const ServiceKey &key,
                   const ForgeSpec &forge);

// How the PAC of a ticket forged for a realm's user departs from one that
// verifies; the defaults give one that does.
struct ForgedPacSpec {
  bool with_pac = true; // false: the ticket carries no PAC
  // Unset: a PAC that verifies; set: forged that way (tests/support/
  // forged_pacs.h).
  std::optional<qrl_test::Forgery> forgery;
  size_t size = 0; // 0: the smallest signed PAC
};
struct ForgedApReq {
  Bytes pac; // empty without one
  Bytes ap_req;
};
// An AP-REQ for a ticket from realm's user to its service, forged with the
// service key from the realm's keytab, authtime a minute ago, carrying the
// PAC that wanted describes (KDC checksum made with a random key).
ForgedApReq forge_realm_ap_req(krb5_context ctx, const Realm &realm,
                               const ForgedPacSpec &wanted = {});
// The same for any realm or DC: a ticket from client to server, forged with
// server's key from keytab.
ForgedApReq forge_service_ap_req(krb5_context ctx, const std::string &keytab,
                                 const std::string &server,
                                 const std::string &client,
                                 const ForgedPacSpec &wanted = {});

// An AP-REQ for server with a ticket from the KDC, through the default
// ccache (krb5_get_credentials, krb5_mk_req_extended).
Bytes kdc_ap_req(krb5_context ctx, const std::string &server);

// What a decrypted ticket says.
struct TicketContents {
  std::string client;
  krb5_timestamp authtime = 0;
  krb5_timestamp endtime = 0;
  // The type-128 elements of the ticket's authorization data, bare or inside
  // AD-IF-RELEVANT, in ticket order.
  std::vector<Bytes> pacs;
};

// What an acceptor saw of one AP-REQ.
struct Accepted {
  krb5_error_code code = 0;
  std::string error;     // the library's message when code != 0
  double millis = 0;     // time spent in krb5_rd_req
  TicketContents ticket; // when code == 0
};

// Accepts ap_req in this process: krb5_rd_req with the keytab (the default
// keytab when empty), any server principal in it.
Accepted accept_ap_req(krb5_context ctx, const Bytes &ap_req,
                       const std::string &keytab = "");

// The user's cached ticket for server (from the default ccache, as a client
// such as gss-client left it), decrypted with the keytab (default when
// empty): what the KDC put in it.
TicketContents cached_ticket(krb5_context ctx, const std::string &server,
                             const std::string &keytab = "");

// krb5_pac_verify of pac with the service key, for the client and authtime
// of ticket t: 0 when the PAC is one the KDC issued for that ticket.
krb5_error_code verify_with_service_key(krb5_context ctx, const Bytes &pac,
                                        const TicketContents &t,
                                        const ServiceKey &key);

// Lower-case hex (common/qrl_hex.h).
using qrl_hex::hex;

} // namespace qrl_e2e

#endif
