// Real PACs, keys and tickets made with the real libkrb5, for tests, fuzzers
// and benchmarks.
#ifndef QRL_TEST_PAC_BUILDER_H
#define QRL_TEST_PAC_BUILDER_H

#include <krb5/krb5.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qrl_test {

using Bytes = std::vector<uint8_t>;

// Aborts with a message naming the call when a Kerberos call fails: test
// set-up that cannot go on.
void check(krb5_context ctx, krb5_error_code code, const char *what);

// A fresh random key (AES-256 by default); free with krb5_free_keyblock.
krb5_keyblock *
random_key(krb5_context ctx,
           krb5_enctype enctype = ENCTYPE_AES256_CTS_HMAC_SHA1_96);

// Owns one library context, and frees what it makes.
struct Krb5 {
  krb5_context ctx = nullptr;
  Krb5();
  ~Krb5();
  Krb5(const Krb5 &) = delete;
  Krb5 &operator=(const Krb5 &) = delete;

  krb5_principal principal(const std::string &name) const;
  // A fresh random key (AES-256 by default); free with krb5_free_keyblock.
  krb5_keyblock *
  random_key(krb5_enctype enctype = ENCTYPE_AES256_CTS_HMAC_SHA1_96) const;
};

// A PAC signed with server_key and kdc_key for client at authtime, made with
// krb5_pac_init, krb5_pac_add_buffer and krb5_pac_sign. With total_size 0 it
// holds only the client info and the two checksums; otherwise a logon-info
// buffer (type 1) of filler is added so that the encoded PAC is exactly
// total_size bytes (rounded up to a multiple of 8 where that is unavoidable).
Bytes signed_pac(krb5_context ctx, krb5_const_principal client,
                 krb5_timestamp authtime, const krb5_keyblock *server_key,
                 const krb5_keyblock *kdc_key, size_t total_size = 0);

#ifdef KRB5_PAC_ATTRIBUTES_INFO
// The PAC that an MIT 1.20 KDC puts in a ticket for client to server:
// buffers 10, 16, 6 and 7, no logon info (144 bytes with AES-256 keys).
// Made with krb5_kdc_sign_ticket, which came with 1.20 (as did the PAC
// attributes buffer): not there when building against older releases.
Bytes kdc_style_pac(krb5_context ctx, krb5_const_principal client,
                    krb5_const_principal server, krb5_timestamp authtime,
                    const krb5_keyblock *server_key,
                    const krb5_keyblock *kdc_key);
#endif

// Buffer types of an encoded PAC, in order, as krb5_pac_get_types gives them.
std::vector<uint32_t> pac_types(krb5_context ctx, const Bytes &pac);

// A decoded AP-REQ whose ticket names client, with the given times, as the
// library hands it to verify. Owns its pieces.
struct FakeApReq {
  krb5_enc_tkt_part enc{};
  krb5_ticket ticket{};
  krb5_ap_req req{};
  FakeApReq(krb5_principal client, krb5_timestamp authtime,
            krb5_timestamp starttime, krb5_timestamp endtime,
            krb5_timestamp renew_till);
  FakeApReq(const FakeApReq &) = delete;
  FakeApReq &operator=(const FakeApReq &) = delete;
};

} // namespace qrl_test

#endif
