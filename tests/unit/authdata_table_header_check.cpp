// Compiled once per MIT krb5 release by authdata_table_header_test.sh, with
// that release's <krb5/authdata_plugin.h> reachable as
// <mit/authdata_plugin.h>: it fails to compile when the table type that the
// module exports (pac_plugin/authdata_client_table.h) differs from the
// library's in any slot's offset, size or type, in the table's size, or in
// the usage flag the module answers. Nothing here runs.
#include <cstddef>
#include <type_traits>

#include "authdata_client_table.h"

// MIT's declarations, kept apart from ours (both name the table type
// krb5plugin_authdata_client_ftable_v0). <krb5/krb5.h>, which the header
// includes first, is already in and stays in the global namespace.
namespace mit {
#include <mit/authdata_plugin.h>
} // namespace mit

namespace {

using Ours = krb5plugin_authdata_client_ftable_v0;
using Theirs = mit::krb5plugin_authdata_client_ftable_v0;

// A slot's type with MIT's own declaration of the context structure (in
// namespace mit here) read as the global one, so that function types can be
// compared parameter by parameter.
template <class T> struct global_context { using type = T; };
template <> struct global_context<mit::_krb5_authdata_context *> {
  using type = krb5_authdata_context;
};
template <class R, class... A> struct global_context<R (*)(A...)> {
  using type = R (*)(typename global_context<A>::type...);
};

template <class O, class T>
constexpr bool same_function_slot =
    std::is_same_v<O, typename global_context<T>::type>;

// The name and the type list are const in our table (the library only reads
// them; 1.18's header has the name non-const): the pointed-to types must be
// the same, const aside.
template <class O, class T>
constexpr bool same_data_slot = std::is_pointer_v<O> &&std::is_pointer_v<T>
    &&std::is_same_v<std::remove_cv_t<std::remove_pointer_t<O>>,
                     std::remove_cv_t<std::remove_pointer_t<T>>>;

} // namespace

static_assert(sizeof(Ours) == sizeof(Theirs),
              "the table's size differs from authdata_plugin.h");
static_assert(alignof(Ours) == alignof(Theirs),
              "the table's alignment differs from authdata_plugin.h");

#define QRL_SLOT_CHECK(member, same)                                           \
  static_assert(offsetof(Ours, member) == offsetof(Theirs, member),            \
                #member ": offset differs from authdata_plugin.h");            \
  static_assert(sizeof(Ours::member) == sizeof(Theirs::member),                \
                #member ": size differs from authdata_plugin.h");              \
  static_assert(same<decltype(Ours::member), decltype(Theirs::member)>,        \
                #member ": type differs from authdata_plugin.h")

QRL_SLOT_CHECK(name, same_data_slot);
QRL_SLOT_CHECK(ad_type_list, same_data_slot);
QRL_SLOT_CHECK(init, same_function_slot);
QRL_SLOT_CHECK(fini, same_function_slot);
QRL_SLOT_CHECK(flags, same_function_slot);
QRL_SLOT_CHECK(request_init, same_function_slot);
QRL_SLOT_CHECK(request_fini, same_function_slot);
QRL_SLOT_CHECK(get_attribute_types, same_function_slot);
QRL_SLOT_CHECK(get_attribute, same_function_slot);
QRL_SLOT_CHECK(set_attribute, same_function_slot);
QRL_SLOT_CHECK(delete_attribute, same_function_slot);
QRL_SLOT_CHECK(export_authdata, same_function_slot);
QRL_SLOT_CHECK(import_authdata, same_function_slot);
QRL_SLOT_CHECK(export_internal, same_function_slot);
QRL_SLOT_CHECK(free_internal, same_function_slot);
QRL_SLOT_CHECK(verify, same_function_slot);
QRL_SLOT_CHECK(size, same_function_slot);
QRL_SLOT_CHECK(externalize, same_function_slot);
QRL_SLOT_CHECK(internalize, same_function_slot);
QRL_SLOT_CHECK(copy, same_function_slot);
#undef QRL_SLOT_CHECK

static_assert(QRL_AD_USAGE_TGS_REQ == AD_USAGE_TGS_REQ,
              "the usage flag the module answers differs from "
              "authdata_plugin.h's AD_USAGE_TGS_REQ");
