// The authorization-data client interface, version 0, of the MIT Kerberos 5
// library: the table type krb5plugin_authdata_client_ftable_v0 that a module
// exports as authdata_client_0, and the serialization helpers its size,
// externalize and internalize slots use.
//
// MIT declares the table in <krb5/authdata_plugin.h>, which Debian's
// libkrb5-dev does not install, so it is written out here once, slot for
// slot, for the module, the tests, the check command and the test fixtures.
// tests/unit/authdata_table_header_test.sh checks every slot's offset, size and
// function type against authdata_plugin.h from each MIT release in the
// project's source tarballs; the static_asserts below only keep the table
// the twenty pointer-sized slots in this order that those headers give.
//
// C++ only, and usable without the C++ runtime (the module is linked
// -nostdlib): nothing here but C headers, declarations and static_asserts.
#ifndef QRL_AUTHDATA_CLIENT_TABLE_H
#define QRL_AUTHDATA_CLIENT_TABLE_H

#include <stddef.h>

#include <krb5/krb5.h>

extern "C" {

typedef struct _krb5_authdata_context *krb5_authdata_context;

// Exported by libkrb5 (at version krb5_3_MIT) but not declared by its
// installed headers.
krb5_error_code krb5_ser_pack_int32(krb5_int32 value, krb5_octet **cursor,
                                    size_t *remain);
krb5_error_code krb5_ser_pack_bytes(krb5_octet *bytes, size_t length,
                                    krb5_octet **cursor, size_t *remain);
krb5_error_code krb5_ser_unpack_int32(krb5_int32 *value, krb5_octet **cursor,
                                      size_t *remain);

typedef krb5_error_code (*qrl_init_fn)(krb5_context, void **);
typedef void (*qrl_fini_fn)(krb5_context, void *);
typedef void (*qrl_flags_fn)(krb5_context, void *, krb5_authdatatype,
                             krb5_flags *);
typedef krb5_error_code (*qrl_request_init_fn)(krb5_context,
                                               krb5_authdata_context, void *,
                                               void **);
typedef void (*qrl_request_fini_fn)(krb5_context, krb5_authdata_context, void *,
                                    void *);
typedef krb5_error_code (*qrl_get_attribute_types_fn)(krb5_context,
                                                      krb5_authdata_context,
                                                      void *, void *,
                                                      krb5_data **);
typedef krb5_error_code (*qrl_get_attribute_fn)(
    krb5_context, krb5_authdata_context, void *, void *, const krb5_data *,
    krb5_boolean *, krb5_boolean *, krb5_data *, krb5_data *, int *);
typedef krb5_error_code (*qrl_set_attribute_fn)(krb5_context,
                                                krb5_authdata_context, void *,
                                                void *, krb5_boolean,
                                                const krb5_data *,
                                                const krb5_data *);
typedef krb5_error_code (*qrl_delete_attribute_fn)(krb5_context,
                                                   krb5_authdata_context,
                                                   void *, void *,
                                                   const krb5_data *);
typedef krb5_error_code (*qrl_export_authdata_fn)(krb5_context,
                                                  krb5_authdata_context, void *,
                                                  void *, krb5_flags,
                                                  krb5_authdata ***);
typedef krb5_error_code (*qrl_import_authdata_fn)(krb5_context,
                                                  krb5_authdata_context, void *,
                                                  void *, krb5_authdata **,
                                                  krb5_boolean,
                                                  krb5_const_principal);
typedef krb5_error_code (*qrl_export_internal_fn)(krb5_context,
                                                  krb5_authdata_context, void *,
                                                  void *, krb5_boolean,
                                                  void **);
typedef void (*qrl_free_internal_fn)(krb5_context, krb5_authdata_context,
                                     void *, void *, void *);
typedef krb5_error_code (*qrl_verify_fn)(krb5_context, krb5_authdata_context,
                                         void *, void *,
                                         const krb5_auth_context *,
                                         const krb5_keyblock *,
                                         const krb5_ap_req *);
typedef krb5_error_code (*qrl_size_fn)(krb5_context, krb5_authdata_context,
                                       void *, void *, size_t *);
typedef krb5_error_code (*qrl_externalize_fn)(krb5_context,
                                              krb5_authdata_context, void *,
                                              void *, krb5_octet **, size_t *);
typedef krb5_error_code (*qrl_internalize_fn)(krb5_context,
                                              krb5_authdata_context, void *,
                                              void *, krb5_octet **, size_t *);
typedef krb5_error_code (*qrl_copy_fn)(krb5_context, krb5_authdata_context,
                                       void *, void *, void *, void *);

// The library only reads the name and the type list; they are const here so
// that a module's table, name and list can all sit in read-only memory.
typedef struct krb5plugin_authdata_client_ftable_v0 {
  const char *name;
  const krb5_authdatatype *ad_type_list;
  qrl_init_fn init;
  qrl_fini_fn fini;
  qrl_flags_fn flags;
  qrl_request_init_fn request_init;
  qrl_request_fini_fn request_fini;
  qrl_get_attribute_types_fn get_attribute_types;
  qrl_get_attribute_fn get_attribute;
  qrl_set_attribute_fn set_attribute;
  qrl_delete_attribute_fn delete_attribute;
  qrl_export_authdata_fn export_authdata;
  qrl_import_authdata_fn import_authdata;
  qrl_export_internal_fn export_internal;
  qrl_free_internal_fn free_internal;
  qrl_verify_fn verify;
  qrl_size_fn size;
  qrl_externalize_fn externalize;
  qrl_internalize_fn internalize;
  qrl_copy_fn copy;
} krb5plugin_authdata_client_ftable_v0;

} // extern "C"

// The flags slot's answer that makes the library pass a ticket's
// authorization data to import_authdata (AD_USAGE_TGS_REQ in
// authdata_plugin.h).
enum { QRL_AD_USAGE_TGS_REQ = 0x02 };

#define QRL_SLOT_AT(member, index)                                             \
  static_assert(offsetof(krb5plugin_authdata_client_ftable_v0, member) ==      \
                    (index) * sizeof(void *),                                  \
                #member " must be slot " #index)
static_assert(sizeof(krb5plugin_authdata_client_ftable_v0) ==
                  20 * sizeof(void *),
              "the table is twenty pointer-sized slots");
QRL_SLOT_AT(name, 0);
QRL_SLOT_AT(ad_type_list, 1);
QRL_SLOT_AT(init, 2);
QRL_SLOT_AT(fini, 3);
QRL_SLOT_AT(flags, 4);
QRL_SLOT_AT(request_init, 5);
QRL_SLOT_AT(request_fini, 6);
QRL_SLOT_AT(get_attribute_types, 7);
QRL_SLOT_AT(get_attribute, 8);
QRL_SLOT_AT(set_attribute, 9);
QRL_SLOT_AT(delete_attribute, 10);
QRL_SLOT_AT(export_authdata, 11);
QRL_SLOT_AT(import_authdata, 12);
QRL_SLOT_AT(export_internal, 13);
QRL_SLOT_AT(free_internal, 14);
QRL_SLOT_AT(verify, 15);
QRL_SLOT_AT(size, 16);
QRL_SLOT_AT(externalize, 17);
QRL_SLOT_AT(internalize, 18);
QRL_SLOT_AT(copy, 19);
#undef QRL_SLOT_AT

#endif
