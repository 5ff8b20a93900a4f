/*
 * Builds PACs, keys and request structures with real Kerberos library calls, every one passing
 * through a helper that ends the process on failure, so the code after a call can use its output
 * unconditionally. PACs come by two routes: direct signing, repeated with an adjusted filler until
 * the size fits, and ticket signing, after which the PAC is dug out of the ticket's authorization
 * data. Both return plain byte vectors, so no library allocation outlives the call. Keys and
 * principals are handed to the caller, who must release them before the context goes.
 */
#include "pac_builder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qrl_test {

void check(krb5_context ctx, krb5_error_code code, const char *what) {
  if (code == 0)
    return;
  const char *msg = krb5_get_error_message(ctx, code);
  std::fprintf(stderr, "test set-up failed: %s: %s (code %d)\n", what, msg,
               static_cast<int>(code));
  krb5_free_error_message(ctx, msg);
  std::abort();
}

// Without a context there is nothing to look a message up in, so this reports the bare code
// instead of going through check().
Krb5::Krb5() {
  krb5_error_code ret = krb5_init_context(&ctx);
  if (ret != 0) {
    std::fprintf(stderr, "krb5_init_context failed (code %d)\n",
                 static_cast<int>(ret));
    std::abort();
  }
}

Krb5::~Krb5() { krb5_free_context(ctx); }

// The caller owns the result and releases it with krb5_free_principal; the destructor frees only
// the context.
krb5_principal Krb5::principal(const std::string &name) const {
  krb5_principal p = nullptr;
  check(ctx, krb5_parse_name(ctx, name.c_str(), &p), "krb5_parse_name");
  return p;
}

krb5_keyblock *random_key(krb5_context ctx, krb5_enctype enctype) {
  krb5_keyblock tmp{};
  check(ctx, krb5_c_make_random_key(ctx, enctype, &tmp),
        "krb5_c_make_random_key");
  // krb5_free_keyblock also frees the structure itself, so the key is copied from the stack into a
  // block the library allocated.
  krb5_keyblock *key = nullptr;
  check(ctx, krb5_copy_keyblock(ctx, &tmp, &key), "krb5_copy_keyblock");
  krb5_free_keyblock_contents(ctx, &tmp);
  return key;
}

krb5_keyblock *Krb5::random_key(krb5_enctype enctype) const {
  // The qualification is needed: an unqualified name would find this one-argument member and hide
  // the free function.
  return qrl_test::random_key(ctx, enctype);
}

static Bytes sign_with_filler(krb5_context ctx, krb5_const_principal client,
                              krb5_timestamp authtime,
                              const krb5_keyblock *server_key,
                              const krb5_keyblock *kdc_key, size_t filler) {
  krb5_pac pac = nullptr;
  check(ctx, krb5_pac_init(ctx, &pac), "krb5_pac_init");
  // The filler must go in before signing, because the checksums cover it. With filler 0 no type 1
  // buffer exists at all.
  if (filler > 0) {
    std::vector<char> fill(filler);
    for (size_t i = 0; i < filler; ++i)
      fill[i] = static_cast<char>('A' + i % 26);
    krb5_data d{};
    d.data = fill.data();
    d.length = static_cast<unsigned int>(filler);
    check(ctx, krb5_pac_add_buffer(ctx, pac, 1, &d), "krb5_pac_add_buffer");
  }
  krb5_data out{};
  check(ctx,
        krb5_pac_sign(ctx, pac, authtime, client, server_key, kdc_key, &out),
        "krb5_pac_sign");
  Bytes bytes(out.data, out.data + out.length);
  krb5_free_data_contents(ctx, &out);
  krb5_pac_free(ctx, pac);
  return bytes;
}

Bytes signed_pac(krb5_context ctx, krb5_const_principal client,
                 krb5_timestamp authtime, const krb5_keyblock *server_key,
                 const krb5_keyblock *kdc_key, size_t total_size) {
  Bytes base = sign_with_filler(ctx, client, authtime, server_key, kdc_key, 0);
  if (total_size == 0)
    return base;
  // One more buffer costs a 16-byte header entry plus its 8-aligned body.
  const size_t overhead = base.size() + 16;
  // With a 120-byte base and total_size 4096, overhead is 136 and filler 3960, already a multiple
  // of 8, so the first try gives 120 + 16 + 3960 = 4096.
  size_t filler = total_size > overhead + 8 ? total_size - overhead : 8;
  Bytes pac;
  for (int tries = 0; tries < 4; ++tries) {
    pac = sign_with_filler(ctx, client, authtime, server_key, kdc_key, filler);
    if (pac.size() == total_size || pac.size() < total_size)
      break;
    // Reached only when the PAC came out too large, so the unsigned difference is above zero.
    filler -= pac.size() - total_size;
  }
  return pac;
}

#ifdef KRB5_PAC_ATTRIBUTES_INFO
Bytes kdc_style_pac(krb5_context ctx, krb5_const_principal client,
                    krb5_const_principal server, krb5_timestamp authtime,
                    const krb5_keyblock *server_key,
                    const krb5_keyblock *kdc_key) {
  krb5_pac pac = nullptr;
  check(ctx, krb5_pac_init(ctx, &pac), "krb5_pac_init");
  krb5_enc_tkt_part enc{};
  krb5_keyblock *session = nullptr;
  check(ctx,
        krb5_init_keyblock(ctx, ENCTYPE_AES256_CTS_HMAC_SHA1_96, 0, &session),
        "krb5_init_keyblock");
  krb5_keyblock sk{};
  check(ctx, krb5_c_make_random_key(ctx, ENCTYPE_AES256_CTS_HMAC_SHA1_96, &sk),
        "krb5_c_make_random_key");
  krb5_transited transited{};
  // The ticket part is encoded while it is being signed, so session key, client and times must be
  // set first. The client is borrowed, and the cast only satisfies the non-const field.
  enc.session = &sk;
  enc.client = const_cast<krb5_principal>(client);
  enc.transited = transited;
  enc.times.authtime = authtime;
  enc.times.starttime = authtime;
  enc.times.endtime = authtime + 36000;
  check(ctx,
        krb5_kdc_sign_ticket(ctx, &enc, pac, server, client, server_key,
                             kdc_key, FALSE),
        "krb5_kdc_sign_ticket");
  krb5_pac_free(ctx, pac);
  // The signed PAC stands in an AD-IF-RELEVANT container in the first slot.
  krb5_authdata **inner = nullptr;
  check(ctx,
        krb5_decode_authdata_container(ctx, KRB5_AUTHDATA_IF_RELEVANT,
                                       enc.authorization_data[0], &inner),
        "krb5_decode_authdata_container");
  Bytes bytes;
  // The list ends with a null pointer. If it holds no PAC element, bytes stays empty.
  for (krb5_authdata **a = inner; a != nullptr && *a != nullptr; ++a) {
    if ((*a)->ad_type == KRB5_AUTHDATA_WIN2K_PAC) {
      bytes.assign((*a)->contents, (*a)->contents + (*a)->length);
      break;
    }
  }
  krb5_free_authdata(ctx, inner);
  // The pieces are freed one by one because enc lives on the stack and its client belongs to the
  // caller.
  krb5_free_authdata(ctx, enc.authorization_data);
  krb5_free_keyblock_contents(ctx, &sk);
  krb5_free_keyblock(ctx, session);
  return bytes;
}
#endif

std::vector<uint32_t> pac_types(krb5_context ctx, const Bytes &bytes) {
  krb5_pac pac = nullptr;
  check(ctx, krb5_pac_parse(ctx, bytes.data(), bytes.size(), &pac),
        "krb5_pac_parse");
  size_t n = 0;
  krb5_ui_4 *types = nullptr;
  check(ctx, krb5_pac_get_types(ctx, pac, &n, &types), "krb5_pac_get_types");
  std::vector<uint32_t> out(types, types + n);
  // The library returns the type array as a plain malloc block, hence free() and no krb5 function.
  std::free(types);
  krb5_pac_free(ctx, pac);
  return out;
}

// The request points to the ticket and the ticket to enc, all inside this object, so a copy would
// point into the original. The client is only borrowed and must outlive the object.
FakeApReq::FakeApReq(krb5_principal client, krb5_timestamp authtime,
                     krb5_timestamp starttime, krb5_timestamp endtime,
                     krb5_timestamp renew_till) {
  enc.client = client;
  enc.times.authtime = authtime;
  enc.times.starttime = starttime;
  enc.times.endtime = endtime;
  enc.times.renew_till = renew_till;
  ticket.enc_part2 = &enc;
  req.ticket = &ticket;
}

} // namespace qrl_test
