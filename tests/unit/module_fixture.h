// Shared set-up for the tests that load qrl_pac.so into this test program,
// bound to the fake host (tests/support/fake_host.h), and drive it through its
// table the way the Kerberos library does. What they check is what the
// library and the agent see: return codes, the caller's cursor and count, the
// serialized record, what the agent received, and that the module holds no
// block once its records are ended.
#ifndef QRL_TESTS_MODULE_FIXTURE_H
#define QRL_TESTS_MODULE_FIXTURE_H

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "agent_client"
#include "authdata_table.h"
#include "fake_host.h"
#include "pac_builder.h"

namespace qrl_unit {

using qrl_test::Bytes;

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

inline Bytes pattern(size_t n, uint8_t seed = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i)
    b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

inline Bytes be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

inline Bytes concat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The serialized piece of a record holding pac: its 4-byte big-endian length,
// then the bytes.
inline Bytes piece_of(const Bytes &pac) {
  return concat(be32(static_cast<uint32_t>(pac.size())), pac);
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
inline Key random_key() { return Key(qrl_test::random_key(shared_context())); }

inline Principal principal(const char *name) {
  krb5_principal p = nullptr;
  qrl_test::check(shared_context(), krb5_parse_name(shared_context(), name, &p),
                  "krb5_parse_name");
  return Principal(p);
}

// Drives the loaded module. Every record made with new_record() is ended in
// TearDown, after which the module must hold no block it allocated and the
// agent must have seen no misuse of its client library.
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
    EXPECT_EQ(qrl_fake::agent_misuses(), std::vector<std::string>{});
    qrl_fake::reset();
  }

  // A record from request_init, with qrlIsSelfQuorrald answering is_self.
  // The agent's record is cleared afterwards.
  void *new_record(int32_t is_self = 0) {
    qrl_fake::steer().is_self_answer = is_self;
    void *rc = nullptr;
    EXPECT_EQ(t.request_init(ctx, nullptr, nullptr, &rc), 0);
    EXPECT_NE(rc, nullptr);
    qrl_fake::steer().is_self_answer = 0;
    if (rc != nullptr)
      records_.push_back(rc);
    qrl_fake::clear_agent();
    return rc;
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

  // A record holding bytes.
  void *holding(const Bytes &bytes, int32_t is_self = 0) {
    void *rc = new_record(is_self);
    EXPECT_EQ(import(rc, bytes), 0);
    return rc;
  }

  krb5_error_code verify(void *rc, const krb5_keyblock *key,
                         const qrl_test::FakeApReq &ap) {
    return t.verify(ctx, nullptr, nullptr, rc, nullptr, key, &ap.req);
  }

  // What the record serializes to, as the library gets it: size, then
  // externalize into exactly that much room.
  Bytes piece(void *rc) {
    size_t total = 0;
    EXPECT_EQ(t.size(ctx, nullptr, nullptr, rc, &total), 0);
    Bytes out(total);
    krb5_octet *cursor = out.data();
    size_t left = total;
    EXPECT_EQ(t.externalize(ctx, nullptr, nullptr, rc, &cursor, &left), 0);
    EXPECT_EQ(left, 0U) << "externalize wrote less than size announced";
    return out;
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

// The agent got exactly one session, on the PAC protocol and channel, with
// exactly one delivery of pac for tk's client and times, and it was closed.
inline void expect_one_delivery(const TicketFixture &tk, const Bytes &pac) {
  const std::vector<qrl_fake::Session> sessions = qrl_fake::sessions();
  ASSERT_EQ(sessions.size(), 1U) << "one session per verified PAC";
  const qrl_fake::Session &s = sessions[0];
  EXPECT_EQ(s.protocol, QRL_KVEX_PROTOCOL);
  EXPECT_EQ(s.channel, QRL_KVEX_PAC_CHANNEL);
  EXPECT_TRUE(s.closed) << "the session must be closed";
  ASSERT_EQ(s.deliveries.size(), 1U);
  const qrl_fake::Delivery &d = s.deliveries[0];
  EXPECT_EQ(d.client, TicketFixture::kClient);
  EXPECT_EQ(d.authtime, tk.ap.enc.times.authtime);
  EXPECT_EQ(d.endtime, tk.ap.enc.times.endtime);
  EXPECT_EQ(d.pac, pac);
}

// The agent was not reached at all: no session, nothing delivered.
inline void expect_agent_untouched() {
  EXPECT_EQ(qrl_fake::agent_calls(), std::vector<std::string>{});
}

} // namespace qrl_unit

#endif
