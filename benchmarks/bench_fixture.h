// What the benchmark programs share: the PAC sizes measured, real signed
// PACs of those sizes for one client and ticket, and qrl_pac.so loaded the
// way the Kerberos library loads it.
#ifndef QRL_BENCH_FIXTURE_H
#define QRL_BENCH_FIXTURE_H

#include <krb5/krb5.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "authdata_table.h"
#include "pac_builder.h"

namespace bench {

// The PAC sizes of every table: what an MIT KDC issues, then Active
// Directory users in more and more groups.
inline constexpr std::array<size_t, 4> kPacSizes = {144, 4096, 48 * 1024,
                                                    128 * 1024};

// One signed PAC and the ticket it belongs to, as verify sees them.
struct PacCase {
  size_t nominal = 0;  // one of kPacSizes
  qrl_test::Bytes pac; // the encoded PAC (nominal bytes, or just above)
  krb5_timestamp authtime = 0;
  std::unique_ptr<qrl_test::FakeApReq> ap;
};

// Signed PACs for client alice@BENCH.TEST to the service
// host/bench.test@BENCH.TEST, all sizes, with fresh random keys. The 144-byte
// one is made the way an MIT KDC makes it (krb5_kdc_sign_ticket); the others
// add a logon-info buffer of filler (krb5_pac_sign).
class PacSet {
public:
  explicit PacSet(krb5_context ctx);
  ~PacSet();
  PacSet(const PacSet &) = delete;
  PacSet &operator=(const PacSet &) = delete;

  const PacCase &at(size_t nominal) const;
  const krb5_keyblock *server_key() const { return server_key_; }
  krb5_principal client() const { return client_; }

private:
  krb5_context ctx_;
  krb5_principal client_ = nullptr;
  krb5_principal server_ = nullptr;
  krb5_keyblock *server_key_ = nullptr;
  krb5_keyblock *kdc_key_ = nullptr;
  std::array<PacCase, kPacSizes.size()> cases_;
};

// Loads qrl_pac.so with RTLD_NOW | RTLD_LOCAL, as the Kerberos library does,
// after the stand-in libkvex.so.0 (bench_agent::load_kvex) has been loaded so
// that the module's needed library is present. Exits with a message when it
// cannot. The module's undefined Kerberos and agent functions bind to the
// program's libkrb5 and its exported agent functions.
const qrl_test::AuthdataTable &load_module(const char *module_path);

// The address range [begin, end) of the loaded module's mapped segments.
struct Range {
  uintptr_t begin = 0;
  uintptr_t end = 0;
  bool contains(const void *p) const {
    const auto a = reinterpret_cast<uintptr_t>(p);
    return a >= begin && a < end;
  }
};
Range module_range(const void *address_in_module);

// A record of the module from request_init, holding a copy of bytes.
void *module_record(const qrl_test::AuthdataTable &table, krb5_context ctx,
                    const qrl_test::Bytes &bytes);

} // namespace bench

#endif
