// module_loader: loads an authorization-data client module the way the
// Kerberos library does (RTLD_NOW | RTLD_LOCAL, then the symbol
// authdata_client_0) in a plain process that links libkrb5, and prints what
// it found, one fact per line. Used by loader_test.
//
// usage: module_loader MODULE.so
#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "authdata_table.h"

namespace {

int find_kvex(dl_phdr_info *info, size_t, void *arg) {
  const char *name = info->dlpi_name;
  const size_t n = std::strlen(name);
  const char suffix[] = "/libkvex.so.0";
  if (n >= sizeof suffix - 1 &&
      std::strcmp(name + n - (sizeof suffix - 1), suffix) == 0) {
    *static_cast<std::string *>(arg) = name;
    return 1;
  }
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    (void)std::fprintf(stderr,
                       "usage: %s MODULE.so\n"
                       "Loads MODULE.so as the Kerberos library loads "
                       "authorization-data modules and prints its table.\n",
                       argv[0]);
    return 2;
  }
  krb5_context ctx = nullptr;
  if (krb5_init_context(&ctx) != 0) {
    (void)std::fprintf(stderr, "module_loader: krb5_init_context failed\n");
    return 1;
  }
  void *module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    (void)std::fprintf(stderr, "module_loader: cannot load %s: %s\n", argv[1],
                       dlerror());
    return 1;
  }
  const auto *t = static_cast<const qrl_test::AuthdataTable *>(
      dlsym(module, "authdata_client_0"));
  if (t == nullptr) {
    (void)std::fprintf(stderr,
                       "module_loader: %s has no authdata_client_0: %s\n",
                       argv[1], dlerror());
    return 1;
  }
  std::string kvex = "(not loaded)";
  dl_iterate_phdr(find_kvex, &kvex);
  (void)std::printf("kvex %s\n", kvex.c_str());
  (void)std::printf("name %s\n", t->name);
  (void)std::printf("types");
  for (const krb5_authdatatype *p = t->ad_type_list;; ++p) {
    (void)std::printf(" %d", *p);
    if (*p == 0)
      break;
  }
  (void)std::printf("\nfilled");
  const void *slots[20];
  std::memcpy(slots, t, sizeof slots);
  for (int i = 0; i < 20; ++i)
    if (slots[i] != nullptr)
      (void)std::printf(" %d", i);
  (void)std::printf("\n");

  // One request through the stand-in agent library: the module's calls
  // into libkrb5 and libkvex are bound and work.
  void *plugin_context = &plugin_context;
  const krb5_error_code init = t->init(ctx, &plugin_context);
  (void)std::printf("init %d %s\n", init,
                    plugin_context == nullptr ? "null" : "set");
  krb5_flags flags = 0;
  t->flags(ctx, nullptr, 128, &flags);
  (void)std::printf("flags %d\n", static_cast<int>(flags));
  void *rc = nullptr;
  const krb5_error_code ri = t->request_init(ctx, nullptr, nullptr, &rc);
  (void)std::printf("request_init %d\n", ri);
  if (ri == 0)
    t->request_fini(ctx, nullptr, nullptr, rc);
  t->fini(ctx, nullptr);
  krb5_free_context(ctx);
  return 0;
}
