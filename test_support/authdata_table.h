// The authorization-data client table as the Kerberos library reads it, for
// tests and tools that load qrl_pac.so and drive it the way the library does.
#ifndef QRL_TEST_AUTHDATA_TABLE_H
#define QRL_TEST_AUTHDATA_TABLE_H

#include <krb5/krb5.h>
#include <stddef.h>

extern "C" {
// The struct is left incomplete, so code using this header can only pass the pointer along.
typedef struct _krb5_authdata_context *krb5_authdata_context;

// The pack and unpack functions take the buffer position and the bytes left by pointer and move
// both on success, so consecutive calls continue where the last one stopped.
krb5_error_code krb5_ser_pack_int32(krb5_int32, krb5_octet **, size_t *);
krb5_error_code krb5_ser_pack_bytes(krb5_octet *, size_t, krb5_octet **,
                                    size_t *);
krb5_error_code krb5_ser_unpack_int32(krb5_int32 *, krb5_octet **, size_t *);
// Exported by libkrb5, not declared in its headers.
krb5_error_code krb5_encrypt_tkt_part(krb5_context, const krb5_keyblock *,
                                      krb5_ticket *);
krb5_error_code encode_krb5_ticket(const krb5_ticket *, krb5_data **);
krb5_error_code krb5_auth_con_get_authdata_context(krb5_context,
                                                   krb5_auth_context,
                                                   krb5_authdata_context *);
}

namespace qrl_test {

// Laid over the table found in the loaded module, so the order and size of the fields are binding.
// Slots of type void * only hold their place and must be cast before a call.
struct AuthdataTable {
  const char *name;
  const krb5_authdatatype *ad_type_list;
  // The pointer that init stores is the plugin context handed to the later callbacks; request_init
  // likewise stores the per-request one.
  krb5_error_code (*init)(krb5_context, void **);
  void (*fini)(krb5_context, void *);
  void (*flags)(krb5_context, void *, krb5_authdatatype, krb5_flags *);
  krb5_error_code (*request_init)(krb5_context, krb5_authdata_context, void *,
                                  void **);
  void (*request_fini)(krb5_context, krb5_authdata_context, void *, void *);
  void *get_attribute_types;
  void *get_attribute;
  void *set_attribute;
  void *delete_attribute;
  void *export_authdata;
  krb5_error_code (*import_authdata)(krb5_context, krb5_authdata_context,
                                     void *, void *, krb5_authdata **,
                                     krb5_boolean, krb5_const_principal);
  void *export_internal;
  void *free_internal;
  krb5_error_code (*verify)(krb5_context, krb5_authdata_context, void *, void *,
                            const krb5_auth_context *, const krb5_keyblock *,
                            const krb5_ap_req *);
  krb5_error_code (*size)(krb5_context, krb5_authdata_context, void *, void *,
                          size_t *);
  krb5_error_code (*externalize)(krb5_context, krb5_authdata_context, void *,
                                 void *, krb5_octet **, size_t *);
  krb5_error_code (*internalize)(krb5_context, krb5_authdata_context, void *,
                                 void *, krb5_octet **, size_t *);
  void *copy;
};
// Twenty pointers of 8 bytes make 160, so this holds on 64-bit targets only. It catches a missing
// or extra slot, but not two that are swapped.
static_assert(sizeof(AuthdataTable) == 160);

// The module's per-request record, as tests inspect it.
struct PacRequestContext {
  krb5_data pac;
  // With 64-bit pointers krb5_data takes 16 bytes, which puts this field at offset 16.
  int32_t is_agent_self;
};

} // namespace qrl_test

#endif
