/*
 * Prepares the inputs of a benchmark run and aborts or exits when one cannot be had, so callers
 * need no error paths. load_module yields the module's function table; module_record drives that
 * table to turn the bytes of a PAC from PacSet into a record, and module_range uses an address
 * inside the module to find where it is mapped. PacSet keeps one client, one service and one pair
 * of keys for all its cases, so a single server_key() verifies each of them.
 */
#include "bench_fixture.h"

#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace bench {

PacSet::PacSet(krb5_context ctx) : ctx_(ctx) {
  qrl_test::check(ctx, krb5_parse_name(ctx, "alice@BENCH.TEST", &client_),
                  "krb5_parse_name");
  qrl_test::check(ctx,
                  krb5_parse_name(ctx, "host/bench.test@BENCH.TEST", &server_),
                  "krb5_parse_name");
  server_key_ = qrl_test::random_key(ctx);
  kdc_key_ = qrl_test::random_key(ctx);

  // Read once, so that all sizes share it. Verification compares the time inside the PAC with the
  // ticket's, so both are made from this value.
  const auto authtime = static_cast<krb5_timestamp>(std::time(nullptr)) - 60;
  for (size_t i = 0; i < kPacSizes.size(); ++i) {
    PacCase &c = cases_[i];
    c.nominal = kPacSizes[i];
    c.authtime = authtime;
    // The choice goes by position, not by size: the first entry of kPacSizes must stay the
    // KDC-style one, whose builder takes no size.
    c.pac = i == 0 ? qrl_test::kdc_style_pac(ctx, client_, server_, authtime,
                                             server_key_, kdc_key_)
                   : qrl_test::signed_pac(ctx, client_, authtime, server_key_,
                                          kdc_key_, c.nominal);
    c.ap = std::make_unique<qrl_test::FakeApReq>(
        client_, authtime, authtime, authtime + 36000, authtime + 86400);
  }
}

// Frees through ctx_, so the context must outlive the set.
PacSet::~PacSet() {
  krb5_free_keyblock(ctx_, server_key_);
  krb5_free_keyblock(ctx_, kdc_key_);
  krb5_free_principal(ctx_, client_);
  krb5_free_principal(ctx_, server_);
}

// Matches the nominal size exactly, not the encoded length, which may be slightly larger.
const PacCase &PacSet::at(size_t nominal) const {
  for (const PacCase &c : cases_)
    if (c.nominal == nominal)
      return c;
  (void)std::fprintf(stderr, "no PAC of %zu bytes in the benchmark set\n",
                     nominal);
  std::abort();
}

const qrl_test::AuthdataTable &load_module(const char *module_path) {
  void *handle = dlopen(module_path, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    (void)std::fprintf(stderr,
                       "benchmark set-up failed: cannot load the module: %s\n"
                       "build it first (target qrl_pac)\n",
                       dlerror());
    std::exit(2);
  }
  void *table = dlsym(handle, "authdata_client_0");
  if (table == nullptr) {
    (void)std::fprintf(
        stderr, "benchmark set-up failed: %s exports no authdata_client_0\n",
        module_path);
    std::exit(2);
  }
  // The table lies inside the module, which is never unloaded here, so the reference stays valid.
  return *static_cast<const qrl_test::AuthdataTable *>(table);
}

namespace {

struct RangeSearch {
  const void *address;
  Range range;
  bool found;
};

// Called by dl_iterate_phdr for each loaded object; returning 1 stops the walk. With a load
// address of 0x7000 and segments at 0x0 (0x1000 long) and 0x3000 (0x500 long), the range is 0x7000
// to 0xa500, gap included.
int find_object(dl_phdr_info *info, size_t, void *data) {
  auto *search = static_cast<RangeSearch *>(data);
  // Starts as an empty range, so an object without loadable segments contains no address.
  Range r{UINTPTR_MAX, 0};
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) &ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD)
      continue;
    const uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
    const uintptr_t end = begin + ph.p_memsz;
    r.begin = begin < r.begin ? begin : r.begin;
    r.end = end > r.end ? end : r.end;
  }
  if (r.contains(search->address)) {
    search->range = r;
    search->found = true;
    return 1;
  }
  return 0;
}

} // namespace

Range module_range(const void *address_in_module) {
  RangeSearch search{address_in_module, {}, false};
  dl_iterate_phdr(find_object, &search);
  if (!search.found) {
    (void)std::fprintf(stderr,
                       "benchmark set-up failed: no loaded object holds "
                       "the module's table\n");
    std::abort();
  }
  return search.range;
}

// The caller owns the record and must give it back through the table's request_fini.
void *module_record(const qrl_test::AuthdataTable &table, krb5_context ctx,
                    const qrl_test::Bytes &bytes) {
  void *rc = nullptr;
  if (table.request_init(ctx, nullptr, nullptr, &rc) != 0) {
    (void)std::fprintf(stderr, "benchmark set-up failed: request_init\n");
    std::abort();
  }
  krb5_authdata ad{};
  ad.ad_type = KRB5_AUTHDATA_WIN2K_PAC;
  ad.length = static_cast<unsigned int>(bytes.size());
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): not written.
  ad.contents = const_cast<krb5_octet *>(bytes.data());
  // The list ends with a null pointer, as Kerberos authdata lists do.
  krb5_authdata *list[] = {&ad, nullptr};
  if (table.import_authdata(ctx, nullptr, nullptr, rc, list, FALSE, nullptr) !=
      0) {
    (void)std::fprintf(stderr, "benchmark set-up failed: import_authdata\n");
    std::abort();
  }
  return rc;
}

} // namespace bench
