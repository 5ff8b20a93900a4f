// qrl_pac: an authorization-data client module for the MIT Kerberos 5
// library. It keeps a private copy of the PAC (authorization data type 128)
// of each accepted ticket, has the library verify it against the service key
// and the ticket, and hands each verified PAC, with the client's name and the
// ticket's times, to the local directory agent through libkvex.so.0.
//
// The module lives inside other people's processes, so it keeps no global
// state, starts no threads, reads no setting and writes nothing anywhere. The
// only exported symbol is the table authdata_client_0; every function behind
// it is private. The Kerberos functions are imported from libkrb5.so.3 at
// version krb5_3_MIT, which the loader finds already mapped in any process
// that accepts tickets: the module shares that process's copy of the library.

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <krb5/krb5.h>

#include "agent_client"
// The table type krb5plugin_authdata_client_ftable_v0. Its static_asserts
// only check the table against itself (twenty pointer-sized slots in order);
// what ties it to the library's layout is the test
// tests/unit/authdata_table_header_test.sh, which compiles it against MIT's own
// authdata_plugin.h of each release it is built and tested with and
// compares every slot's offset, size and type.
#include "authdata_client_table.h"

// The installed krb5.h gives these types the widths that the agent's
// interface (32-bit times and PAC length) and the serialized piece (a 32-bit
// length) take for granted.
static_assert(sizeof(krb5_authdatatype) == 4, "type list entries are 32-bit");
static_assert(sizeof(krb5_timestamp) == 4, "timestamps are signed 32-bit");
static_assert(sizeof(((krb5_data *)nullptr)->length) == 4,
              "a PAC length is a 32-bit count");

// --- The per-request record ------------------------------------------------

// One per authorization-data context. pac.data is null exactly when
// pac.length is 0; the bytes belong to the record alone. pac.magic stays zero
// from the zero-filled allocation.
struct pac_request_context {
  krb5_data pac;
  int32_t is_agent_self;
};

extern "C" {

// --- Module-wide hooks -----------------------------------------------------

static krb5_error_code qrl_pac_init(krb5_context, void **plugin_context) {
  *plugin_context = nullptr;
  return 0;
}

static void qrl_pac_fini(krb5_context, void *) {}

static void qrl_pac_flags(krb5_context, void *, krb5_authdatatype,
                          krb5_flags *flags) {
  *flags = QRL_AD_USAGE_TGS_REQ;
}

// --- Request context and PAC import ----------------------------------------

static krb5_error_code qrl_pac_request_init(krb5_context, krb5_authdata_context,
                                            void *, void **request_context) {
  auto *rc = static_cast<pac_request_context *>(
      calloc(1, sizeof(pac_request_context)));
  if (rc == nullptr)
    return ENOMEM;
  rc->is_agent_self = qrlIsSelfQuorrald() == 1 ? 1 : 0;
  *request_context = rc;
  return 0;
}

static void qrl_pac_request_fini(krb5_context context, krb5_authdata_context,
                                 void *, void *request_context) {
  auto *rc = static_cast<pac_request_context *>(request_context);
  if (rc == nullptr)
    return;
  if (rc->pac.data != nullptr)
    krb5_free_data_contents(context, &rc->pac);
  free(rc);
}

// Replaces the record's copy by a completed new one, so that any failure
// before this point leaves the earlier copy in place.
static void qrl_pac_store(krb5_context context, pac_request_context *rc,
                          char *data, unsigned int length) {
  if (rc->pac.data != nullptr)
    krb5_free_data_contents(context, &rc->pac);
  rc->pac.data = data;
  rc->pac.length = length;
}

static krb5_error_code
qrl_pac_import_authdata(krb5_context context, krb5_authdata_context, void *,
                        void *request_context, krb5_authdata **elements,
                        krb5_boolean kdc_issued, krb5_const_principal) {
  auto *rc = static_cast<pac_request_context *>(request_context);
  if (rc == nullptr || elements == nullptr || elements[0] == nullptr)
    return EINVAL;
  const krb5_authdata *element = elements[0];
  if ((element->ad_type & AD_TYPE_FIELD_TYPE_MASK) != KRB5_AUTHDATA_WIN2K_PAC)
    return EINVAL;
  if (kdc_issued)
    return EINVAL;

  const unsigned int length = element->length;
  char *copy = nullptr;
  if (length != 0) {
    copy = static_cast<char *>(malloc(length));
    if (copy == nullptr)
      return ENOMEM;
    memcpy(copy, element->contents, length);
  }
  qrl_pac_store(context, rc, copy, length);
  return 0;
}

// --- Verification and hand-off to the directory agent ----------------------
// Nothing reaches the agent before the library has verified the PAC against
// the service key and the ticket's client and authtime. Each verify that
// gets that far opens a session of its own, sends at most once on it and
// closes it. What the agent library returns is not looked at: a delivery
// that fails never fails the login.

static krb5_error_code
qrl_pac_verify(krb5_context context, krb5_authdata_context, void *,
               void *request_context, const krb5_auth_context *,
               const krb5_keyblock *key, const krb5_ap_req *req) {
  const auto *rc = static_cast<const pac_request_context *>(request_context);
  if (rc == nullptr || rc->pac.data == nullptr)
    return EINVAL;
  // Inside the agent's own process nothing is verified or forwarded.
  if (rc->is_agent_self != 0)
    return 0;

  krb5_pac pac = nullptr;
  const krb5_error_code parsed =
      krb5_pac_parse(context, rc->pac.data, rc->pac.length, &pac);
  if (parsed != 0)
    return parsed;

  const krb5_enc_tkt_part *ticket = req->ticket->enc_part2;
  const krb5_error_code verified = krb5_pac_verify(
      context, pac, ticket->times.authtime, ticket->client, key, nullptr);
  krb5_pac_free(context, pac);
  // A PAC that fails verification is not delivered, and the login goes on.
  if (verified != 0)
    return 0;

  // The agent's protocol version and PAC channel, named in agent_client.
  qrl_session *session = nullptr;
  qrlSessionOpen(QRL_KVEX_PROTOCOL, QRL_KVEX_PAC_CHANNEL, &session);
  if (session == nullptr)
    return 0;

  char *client = nullptr;
  if (krb5_unparse_name(context, ticket->client, &client) == 0 &&
      client != nullptr) {
    qrlSendKVEXUserADW2KPAC(session, client, ticket->times.authtime,
                            ticket->times.endtime, rc->pac.data,
                            rc->pac.length);
    krb5_free_unparsed_name(context, client);
  }
  qrlSessionClose(session);
  return 0;
}

// --- Serialization of the record -------------------------------------------
// The piece is a 4-byte big-endian length L followed by the L PAC bytes.

static krb5_error_code qrl_pac_size(krb5_context, krb5_authdata_context, void *,
                                    void *request_context, size_t *total) {
  const auto *rc = static_cast<const pac_request_context *>(request_context);
  *total += 4 + static_cast<size_t>(rc->pac.length);
  return 0;
}

static krb5_error_code
qrl_pac_externalize(krb5_context context, krb5_authdata_context adcontext,
                    void *plugin_context, void *request_context,
                    krb5_octet **cursor, size_t *remain) {
  const auto *rc = static_cast<const pac_request_context *>(request_context);
  krb5_octet *bp = *cursor;
  size_t left = *remain;
  krb5_error_code ret = 0;

  if (rc->pac.data == nullptr) {
    // With fewer than 4 bytes left the packing call writes nothing and
    // fails; its code is passed on rather than a success with nothing
    // written.
    ret = krb5_ser_pack_int32(0, &bp, &left);
  } else {
    size_t needed = 0;
    qrl_pac_size(context, adcontext, plugin_context, request_context, &needed);
    if (needed > left)
      return ENOMEM;
    ret = krb5_ser_pack_int32(static_cast<krb5_int32>(rc->pac.length), &bp,
                              &left);
    if (ret == 0)
      ret = krb5_ser_pack_bytes(reinterpret_cast<krb5_octet *>(rc->pac.data),
                                rc->pac.length, &bp, &left);
  }
  if (ret != 0)
    return ret;
  *cursor = bp;
  *remain = left;
  return 0;
}

static krb5_error_code qrl_pac_internalize(krb5_context context,
                                           krb5_authdata_context, void *,
                                           void *request_context,
                                           krb5_octet **cursor,
                                           size_t *remain) {
  auto *rc = static_cast<pac_request_context *>(request_context);
  krb5_octet *bp = *cursor;
  size_t left = *remain;

  krb5_int32 word = 0;
  const krb5_error_code ret = krb5_ser_unpack_int32(&word, &bp, &left);
  if (ret != 0)
    return ret;
  const auto length = static_cast<uint32_t>(word);
  // A length that claims more than the caller's buffer holds is refused
  // before anything past the length word is read.
  if (length > left)
    return EINVAL;

  char *copy = nullptr;
  if (length != 0) {
    copy = static_cast<char *>(malloc(length));
    if (copy == nullptr)
      return ENOMEM;
    memcpy(copy, bp, length);
    bp += length;
    left -= length;
  }
  qrl_pac_store(context, rc, copy, length);
  *cursor = bp;
  *remain = left;
  return 0;
}

// --- The exported table ----------------------------------------------------
// Const, so that the table, the name and the type list sit in memory that is
// read-only once the loader has relocated it (full RELRO, BIND_NOW).

static const char qrl_pac_name[] = "qrl_pac";
static const krb5_authdatatype qrl_pac_ad_types[] = {KRB5_AUTHDATA_WIN2K_PAC,
                                                     0};

__attribute__((
    visibility("default"))) extern const krb5plugin_authdata_client_ftable_v0
    authdata_client_0;

const krb5plugin_authdata_client_ftable_v0 authdata_client_0 = {
    qrl_pac_name,            // name
    qrl_pac_ad_types,        // ad_type_list
    qrl_pac_init,            // init
    qrl_pac_fini,            // fini
    qrl_pac_flags,           // flags
    qrl_pac_request_init,    // request_init
    qrl_pac_request_fini,    // request_fini
    nullptr,                 // get_attribute_types
    nullptr,                 // get_attribute
    nullptr,                 // set_attribute
    nullptr,                 // delete_attribute
    nullptr,                 // export_authdata
    qrl_pac_import_authdata, // import_authdata
    nullptr,                 // export_internal
    nullptr,                 // free_internal
    qrl_pac_verify,          // verify
    qrl_pac_size,            // size
    qrl_pac_externalize,     // externalize
    qrl_pac_internalize,     // internalize
    nullptr,                 // copy
};

} // extern "C"
