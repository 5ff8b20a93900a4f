// Full request cycles through qrl_pac.so, loaded with dlopen the way the
// Kerberos library loads it, against the real libkrb5 (real signed PACs,
// real keys) and whichever libkvex.so.0 the process has loaded.
#ifndef QRL_ROBUST_MODULE_CYCLE_H
#define QRL_ROBUST_MODULE_CYCLE_H

#include <krb5/krb5.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "authdata_table.h"
#include "pac_builder.h"

namespace qrl_robust {

// dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE) and the table; exits
// with a message when either fails.
const qrl_test::AuthdataTable &load_module(const char *path);

// One kind of PAC that a cycle feeds the module, with what verify must give.
struct PacCase {
  std::string name;
  qrl_test::Bytes bytes;
  krb5_error_code verify_result = 0;
  bool delivers = false; // krb5_pac_verify accepts it
};

// What one thread needs to run cycles: its own library context, keys,
// client, PACs, ticket and buffer. Not shared between threads.
class CycleRunner {
public:
  explicit CycleRunner(const qrl_test::AuthdataTable &table,
                       const std::string &client = "alice@QRL.TEST");
  ~CycleRunner();
  CycleRunner(const CycleRunner &) = delete;
  CycleRunner &operator=(const CycleRunner &) = delete;

  // One whole request, the case picked by i: init, flags, request_init,
  // import_authdata, verify, size, externalize, request_init of a second
  // record, internalize, verify of the second record, request_fini of both,
  // fini. Every result and every byte is checked; a wrong one ends the
  // process with a message. Returns how many verify calls passed the PAC on
  // to the agent client library (0 or 2).
  int cycle(size_t i);

  const std::vector<PacCase> &cases() const { return cases_; }
  std::string client_name() const { return client_name_; }

private:
  const qrl_test::AuthdataTable &t_;
  qrl_test::Krb5 k_;
  std::string client_name_;
  krb5_principal client_ = nullptr;
  krb5_principal server_ = nullptr;
  krb5_keyblock *server_key_ = nullptr;
  krb5_keyblock *kdc_key_ = nullptr;
  krb5_keyblock *other_key_ = nullptr;
  krb5_timestamp authtime_ = 0;
  std::vector<PacCase> cases_;
  qrl_test::FakeApReq *req_ = nullptr;
  qrl_test::Bytes buffer_;
};

// Resident set size of this process, in KiB.
long rss_kib();

} // namespace qrl_robust

#endif
