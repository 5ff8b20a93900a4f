/*
 * Drives one plug-in function table through complete request cycles and aborts the process at the
 * first result or byte that differs from what is expected. The constructor builds keys, a ticket
 * and a set of PACs, each paired with the code that verify must return. A cycle then imports one
 * PAC into a first record, serializes it, reads it back into a second record and verifies both
 * against the same ticket. The runner's context, buffer and PACs are reused from cycle to cycle,
 * while the plug-in context and both records are created and released within each one.
 */
#include "module_cycle.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

namespace qrl_robust {

namespace {

[[noreturn]] void die(const std::string &what) {
  (void)std::fprintf(stderr, "request cycle went wrong: %s\n", what.c_str());
  std::abort();
}

void expect(bool ok, const std::string &what) {
  if (!ok)
    die(what);
}

} // namespace

// Failures here exit with status 2 instead of aborting, since they mean a bad path or a missing
// build. The handle is not closed, so the returned reference stays valid for the life of the
// process.
const qrl_test::AuthdataTable &load_module(const char *path) {
  void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) {
    (void)std::fprintf(stderr,
                       "cannot load the module %s: %s\n"
                       "build it first (cmake --build <dir> --target qrl_pac) "
                       "and pass the path of qrl_pac.so\n",
                       path, dlerror());
    std::exit(2);
  }
  void *sym = dlsym(handle, "authdata_client_0");
  if (sym == nullptr) {
    (void)std::fprintf(stderr, "%s has no symbol authdata_client_0: %s\n", path,
                       dlerror());
    std::exit(2);
  }
  return *static_cast<const qrl_test::AuthdataTable *>(sym);
}

CycleRunner::CycleRunner(const qrl_test::AuthdataTable &table,
                         const std::string &client)
    : t_(table), client_name_(client) {
  client_ = k_.principal(client);
  server_ = k_.principal("host/svc.qrl.test@QRL.TEST");
  krb5_principal other = k_.principal("mallory@QRL.TEST");
  server_key_ = k_.random_key();
  kdc_key_ = k_.random_key();
  other_key_ = k_.random_key();
  // The signed PACs and the fake ticket share this one value. The other-authtime case differs from
  // it by a single second, which is enough for the PAC not to match the ticket.
  authtime_ = static_cast<krb5_timestamp>(std::time(nullptr)) - 60;

  using qrl_test::signed_pac;
  cases_.push_back({"kdc-144",
                    qrl_test::kdc_style_pac(k_.ctx, client_, server_, authtime_,
                                            server_key_, kdc_key_),
                    0, true});
  cases_.push_back({"signed-4k",
                    signed_pac(k_.ctx, client_, authtime_, server_key_,
                               kdc_key_, size_t{4} * 1024),
                    0, true});
  cases_.push_back(
      {"wrong-key",
       signed_pac(k_.ctx, client_, authtime_, other_key_, kdc_key_), 0, false});
  cases_.push_back({"other-client",
                    signed_pac(k_.ctx, other, authtime_, server_key_, kdc_key_),
                    0, false});
  cases_.push_back(
      {"other-authtime",
       signed_pac(k_.ctx, client_, authtime_ + 1, server_key_, kdc_key_), 0,
       false});
  qrl_test::Bytes garbage(200);
  for (size_t i = 0; i < garbage.size(); ++i)
    garbage[i] = static_cast<uint8_t>(i * 13 + 5);
  // The expected code for unparsable bytes is taken from the library at run time, so it follows
  // the libkrb5 in use. Nothing has to be freed, because a parse that succeeds ends the process.
  krb5_pac parsed = nullptr;
  const krb5_error_code parse_code =
      krb5_pac_parse(k_.ctx, garbage.data(), garbage.size(), &parsed);
  expect(parse_code != 0, "the garbage PAC parsed");
  cases_.push_back({"unparsable", garbage, parse_code, false});
  cases_.push_back({"zero-length", {}, EINVAL, false});
  cases_.push_back({"signed-48k",
                    signed_pac(k_.ctx, client_, authtime_, server_key_,
                               kdc_key_, size_t{48} * 1024),
                    0, true});
  krb5_free_principal(k_.ctx, other);

  size_t largest = 0;
  for (const PacCase &c : cases_)
    largest = std::max(largest, c.bytes.size());
  // A serialized record takes 4 bytes more than its PAC. The other 16 are slack, so even the
  // largest PAC leaves remain at 16 and not 0, and the check on remain can tell a wrong count.
  buffer_.resize(largest + 4 + 16);
  req_ = new qrl_test::FakeApReq(client_, authtime_, authtime_,
                                 authtime_ + 36000, authtime_ + 72000);
}

// The context inside k_ is still alive here, because members are destroyed after this body has
// run. The frees below depend on that.
CycleRunner::~CycleRunner() {
  delete req_;
  krb5_free_keyblock(k_.ctx, server_key_);
  krb5_free_keyblock(k_.ctx, kdc_key_);
  krb5_free_keyblock(k_.ctx, other_key_);
  krb5_free_principal(k_.ctx, client_);
  krb5_free_principal(k_.ctx, server_);
}

int CycleRunner::cycle(size_t i) {
  // There are eight cases, so i = 10 picks index 2, wrong-key. Eight cycles in a row cover each
  // case once.
  PacCase &c = cases_[i % cases_.size()];
  krb5_context ctx = k_.ctx;

  void *plugin = &c; // init must overwrite whatever it held
  expect(t_.init(ctx, &plugin) == 0 && plugin == nullptr, "init");
  // Starts at a value that the check below rejects, so a call that writes nothing is noticed.
  krb5_flags flags = -1;
  t_.flags(ctx, plugin, KRB5_AUTHDATA_WIN2K_PAC, &flags);
  expect(flags == 2, "flags");

  void *first = nullptr;
  expect(t_.request_init(ctx, nullptr, plugin, &first) == 0 && first != nullptr,
         "request_init");
  krb5_authdata element{};
  element.magic = KV5M_AUTHDATA;
  element.ad_type = KRB5_AUTHDATA_WIN2K_PAC;
  element.length = static_cast<unsigned int>(c.bytes.size());
  element.contents = c.bytes.empty() ? nullptr : c.bytes.data();
  krb5_authdata *list[] = {&element, nullptr};
  // Import must succeed for unparsable and empty PACs too; their error is expected from verify.
  expect(t_.import_authdata(ctx, nullptr, plugin, first, list, FALSE,
                            nullptr) == 0,
         "import_authdata of " + c.name);
  const krb5_keyblock *key = server_key_;
  expect(t_.verify(ctx, nullptr, plugin, first, nullptr, key, &req_->req) ==
             c.verify_result,
         "verify of " + c.name);

  size_t total = 0;
  expect(t_.size(ctx, nullptr, plugin, first, &total) == 0 &&
             total == 4 + c.bytes.size(),
         "size of " + c.name);
  krb5_octet *cursor = buffer_.data();
  size_t remain = buffer_.size();
  expect(t_.externalize(ctx, nullptr, plugin, first, &cursor, &remain) == 0 &&
             cursor == buffer_.data() + total &&
             remain == buffer_.size() - total,
         "externalize of " + c.name);
  expect(std::equal(c.bytes.begin(), c.bytes.end(), buffer_.begin() + 4),
         "bytes externalized for " + c.name);

  // The second record gets its PAC from the serialized bytes alone, so the second verify shows
  // that nothing was lost on the way.
  void *second = nullptr;
  expect(t_.request_init(ctx, nullptr, plugin, &second) == 0,
         "request_init of the second record");
  cursor = buffer_.data();
  remain = buffer_.size();
  expect(t_.internalize(ctx, nullptr, plugin, second, &cursor, &remain) == 0 &&
             cursor == buffer_.data() + total,
         "internalize of " + c.name);
  const auto *rec = static_cast<const qrl_test::PacRequestContext *>(second);
  expect(rec->pac.length == c.bytes.size() &&
             (c.bytes.empty() ||
              std::memcmp(rec->pac.data, c.bytes.data(), c.bytes.size()) == 0),
         "bytes read back for " + c.name);
  expect(t_.verify(ctx, nullptr, plugin, second, nullptr, key, &req_->req) ==
             c.verify_result,
         "verify of " + c.name + " read back");

  t_.request_fini(ctx, nullptr, plugin, first);
  t_.request_fini(ctx, nullptr, plugin, second);
  t_.fini(ctx, plugin);
  // This count comes from the case's expectation and is not observed. A return of 0 from verify
  // cannot show it, since wrong-key also gives 0 but is not passed on.
  return c.delivers ? 2 : 0;
}

long rss_kib() {
  // /proc/self/statm: total pages, then resident pages.
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  if (!(statm >> pages >> resident))
    return -1;
  // With 4096-byte pages the factor is 4, so 2500 resident pages give 10000 KiB.
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

} // namespace qrl_robust
