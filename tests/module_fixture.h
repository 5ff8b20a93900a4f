// Shared set-up for the tests that load qrl_pac.so into this test program,
// bound to the fake host (test_support/fake_host.h), and drive it through its
// table the way the Kerberos library does.
#ifndef QRL_TESTS_MODULE_FIXTURE_H
#define QRL_TESTS_MODULE_FIXTURE_H

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "agent_client"
#include "authdata_table.h"
#include "fake_host.h"
#include "pac_builder.h"

namespace spine {

using qrl_fake::Call;
using qrl_test::Bytes;
using qrl_test::PacRequestContext;

// The module under test: the built one, or the file that QRL_TEST_MODULE
// names (another build of the same source).
inline const qrl_test::AuthdataTable &table() {
  static const qrl_test::AuthdataTable *t = [] {
    const char *other = std::getenv("QRL_TEST_MODULE");
    return qrl_fake::load_module(
        other != nullptr && *other != '\0' ? other : QRL_MODULE_PATH,
        QRL_KVEX_PATH);
  }();
  return *t;
}

inline krb5_context shared_context() {
  static qrl_test::Krb5 krb;
  return krb.ctx;
}

// What a record holds, bytes included, for before/after comparisons.
struct Snapshot {
  uint32_t magic = 0;
  uint32_t length = 0;
  const void *data = nullptr;
  Bytes bytes;
  int32_t is_agent_self = 0;

  bool operator==(const Snapshot &) const = default;
};

inline Snapshot snapshot(const void *record) {
  const auto *rc = static_cast<const PacRequestContext *>(record);
  Snapshot s;
  s.magic = static_cast<uint32_t>(rc->pac.magic);
  s.length = rc->pac.length;
  s.data = rc->pac.data;
  if (rc->pac.data != nullptr)
    s.bytes.assign(rc->pac.data, rc->pac.data + rc->pac.length);
  s.is_agent_self = rc->is_agent_self;
  return s;
}

inline std::ostream &operator<<(std::ostream &os, const Snapshot &s) {
  return os << "{magic " << s.magic << ", length " << s.length << ", data "
            << s.data << ", " << s.bytes.size() << " bytes, is_agent_self "
            << s.is_agent_self << "}";
}

inline Bytes pattern(size_t n, uint8_t seed = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i)
    b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// One authorization-data element over caller-owned bytes.
struct Element {
  krb5_authdata ad{};
  explicit Element(Bytes &bytes, krb5_authdatatype type = 128) {
    ad.ad_type = type;
    ad.length = static_cast<unsigned int>(bytes.size());
    ad.contents = bytes.empty() ? nullptr : bytes.data();
  }
};

struct KeyDeleter {
  void operator()(krb5_keyblock *k) const {
    krb5_free_keyblock(shared_context(), k);
  }
};
using Key = std::unique_ptr<krb5_keyblock, KeyDeleter>;

struct PrincipalDeleter {
  void operator()(krb5_principal p) const {
    krb5_free_principal(shared_context(), p);
  }
};
using Principal =
    std::unique_ptr<std::remove_pointer_t<krb5_principal>, PrincipalDeleter>;

// A fresh random AES-256 key.
inline Key random_key() {
  krb5_context ctx = shared_context();
  krb5_keyblock tmp{};
  qrl_test::check(
      ctx, krb5_c_make_random_key(ctx, ENCTYPE_AES256_CTS_HMAC_SHA1_96, &tmp),
      "krb5_c_make_random_key");
  krb5_keyblock *key = nullptr;
  qrl_test::check(ctx, krb5_copy_keyblock(ctx, &tmp, &key),
                  "krb5_copy_keyblock");
  krb5_free_keyblock_contents(ctx, &tmp);
  return Key(key);
}

inline Principal principal(const char *name) {
  krb5_principal p = nullptr;
  qrl_test::check(shared_context(), krb5_parse_name(shared_context(), name, &p),
                  "krb5_parse_name");
  return Principal(p);
}

// Drives the loaded module. Every record made with new_record() is ended in
// TearDown, after which the module must hold no block it allocated.
class ModuleTest : public ::testing::Test {
protected:
  const qrl_test::AuthdataTable &t = table();
  krb5_context ctx = shared_context();

  void SetUp() override { qrl_fake::reset(); }

  void TearDown() override {
    for (void *rc : records_)
      t.request_fini(ctx, nullptr, nullptr, rc);
    records_.clear();
    EXPECT_EQ(qrl_fake::live_module_blocks(), 0U)
        << "the module left blocks it allocated unreleased";
    qrl_fake::reset();
  }

  // A record from request_init, with qrlIsSelfQuorrald answering is_self.
  // The log is cleared afterwards.
  PacRequestContext *new_record(int32_t is_self = 0) {
    qrl_fake::steer().is_self_answer = is_self;
    void *rc = nullptr;
    EXPECT_EQ(t.request_init(ctx, nullptr, nullptr, &rc), 0);
    qrl_fake::steer().is_self_answer = 0;
    if (rc != nullptr)
      records_.push_back(rc);
    qrl_fake::clear_log();
    return static_cast<PacRequestContext *>(rc);
  }

  // Ends a record made by new_record() now rather than in TearDown.
  void end_record(void *rc) {
    std::erase(records_, rc);
    t.request_fini(ctx, nullptr, nullptr, rc);
  }

  krb5_error_code import(void *rc, Bytes bytes, krb5_authdatatype type = 128,
                         krb5_boolean kdc_issued = FALSE) {
    Element e(bytes, type);
    krb5_authdata *list[] = {&e.ad, nullptr};
    return t.import_authdata(ctx, nullptr, nullptr, rc, list, kdc_issued,
                             nullptr);
  }

  // A record holding bytes, with the log cleared.
  PacRequestContext *holding(const Bytes &bytes, int32_t is_self = 0) {
    PacRequestContext *rc = new_record(is_self);
    EXPECT_EQ(import(rc, bytes), 0);
    qrl_fake::clear_log();
    return rc;
  }

  krb5_error_code verify(void *rc, const krb5_keyblock *key,
                         const qrl_test::FakeApReq &ap) {
    return t.verify(ctx, nullptr, nullptr, rc, nullptr, key, &ap.req);
  }

private:
  std::vector<void *> records_;
};

// A ticket for alice whose four times all differ, and the keys of its PACs.
struct TicketFixture {
  static constexpr const char *kClient = "alice@EXAMPLE.COM";
  krb5_context ctx = shared_context();
  Principal client = principal(kClient);
  Principal server = principal("host/svc.example.com@EXAMPLE.COM");
  Key server_key = random_key();
  Key kdc_key = random_key();
  krb5_timestamp authtime =
      static_cast<krb5_timestamp>(std::time(nullptr)) - 300;
  qrl_test::FakeApReq ap{client.get(), authtime, authtime + 60,
                         authtime + 36000, authtime + 7 * 86400};

  // A PAC for this ticket (total_size 0: the smallest that krb5_pac_sign
  // makes).
  Bytes pac(size_t total_size = 0) const {
    return qrl_test::signed_pac(ctx, client.get(), authtime, server_key.get(),
                                kdc_key.get(), total_size);
  }
};

inline std::vector<Call> call_order(const std::vector<qrl_fake::Event> &log) {
  std::vector<Call> order;
  order.reserve(log.size());
  for (const auto &e : log)
    order.push_back(e.call);
  return order;
}

// Checks one whole delivering verify of rc, call by call.
inline void expect_delivery(const std::vector<qrl_fake::Event> &log,
                            const PacRequestContext *rc,
                            const TicketFixture &tk) {
  ASSERT_EQ(
      call_order(log),
      (std::vector<Call>{Call::pac_parse, Call::pac_verify, Call::pac_free,
                         Call::session_open, Call::unparse_name, Call::send,
                         Call::free_unparsed_name, Call::session_close}));
  const auto &parse = log[0];
  const auto &check = log[1];
  const auto &release = log[2];
  const auto &open = log[3];
  const auto &unparse = log[4];
  const auto &send = log[5];
  const auto &free_name = log[6];
  const auto &close = log[7];

  EXPECT_EQ(parse.data.get(), rc->pac.data);
  EXPECT_EQ(parse.length, rc->pac.length);
  EXPECT_EQ(check.pac.get(), parse.pac.get());
  EXPECT_EQ(check.authtime, tk.ap.enc.times.authtime);
  EXPECT_EQ(check.principal.get(), tk.ap.enc.client);
  EXPECT_EQ(check.server_key.get(), tk.server_key.get());
  EXPECT_EQ(check.privsvr_key.get(), nullptr);
  EXPECT_EQ(check.result, 0);
  EXPECT_EQ(release.pac.get(), parse.pac.get());

  EXPECT_EQ(open.protocol, QRL_KVEX_PROTOCOL);
  EXPECT_EQ(open.channel, QRL_KVEX_PAC_CHANNEL);
  EXPECT_EQ(open.session_on_entry.get(), nullptr);
  EXPECT_EQ(unparse.principal.get(), tk.ap.enc.client);
  EXPECT_EQ(unparse.name_on_entry.get(), nullptr);

  EXPECT_EQ(send.session.get(), qrl_fake::fake_session());
  EXPECT_EQ(send.name.get(), unparse.name.get());
  EXPECT_EQ(send.text, TicketFixture::kClient);
  EXPECT_EQ(send.authtime, tk.ap.enc.times.authtime);
  EXPECT_EQ(send.endtime, tk.ap.enc.times.endtime);
  EXPECT_EQ(send.data.get(), rc->pac.data);
  EXPECT_EQ(send.length, rc->pac.length);
  EXPECT_EQ(send.bytes, snapshot(rc).bytes);

  EXPECT_EQ(free_name.name.get(), unparse.name.get());
  EXPECT_EQ(close.session.get(), qrl_fake::fake_session());
}

} // namespace spine

#endif
