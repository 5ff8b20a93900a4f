// Behaviour of the module's table, hooks, request record, import and
// verification, driven through the table of the loaded qrl_pac.so with the
// real libkrb5 behind it and the agent library faked: what the library gets
// back, what the record then serializes to, and what the agent received.
#include "module_fixture.h"

#include "forged_pacs.h"

#include <algorithm>
#include <array>

namespace qrl_unit {
namespace {

constexpr krb5_error_code kEINVAL = EINVAL;
constexpr krb5_error_code kENOMEM = ENOMEM;

const Bytes kEmptyPiece = {0, 0, 0, 0};

// --- The table and the module-wide hooks ------------------------------------

TEST(Table, HoldsTheNameTheTypeListAndTenOperations) {
  const qrl_test::AuthdataTable &t = table();
  ASSERT_NE(t.name, nullptr);
  EXPECT_STREQ(t.name, "qrl_pac");
  ASSERT_NE(t.ad_type_list, nullptr);
  EXPECT_EQ(t.ad_type_list[0], 128);
  EXPECT_EQ(t.ad_type_list[1], 0);

  // The ten operations: init, fini, flags, request_init, request_fini,
  // import_authdata, verify, size, externalize, internalize; the attribute,
  // export, export_internal, free_internal and copy slots stay null.
  std::array<const void *, 20> slots{};
  static_assert(sizeof slots == sizeof t);
  std::memcpy(slots.data(), &t, sizeof t);
  const std::array<bool, 20> null_slot = {
      false, false, false, false, false, false, false, true,  true,  true,
      true,  true,  false, true,  true,  false, false, false, false, true};
  for (size_t i = 0; i < slots.size(); ++i)
    EXPECT_EQ(slots[i] == nullptr, null_slot[i]) << "slot " << i;
}

TEST(Hooks, InitHandsBackANullContextEveryTime) {
  const qrl_test::AuthdataTable &t = table();
  for (int round = 0; round < 2; ++round) {
    void *plugin_context = &plugin_context; // non-null before the call
    EXPECT_EQ(t.init(shared_context(), &plugin_context), 0);
    EXPECT_EQ(plugin_context, nullptr);
  }
  t.fini(shared_context(), nullptr);
}

TEST(Hooks, FlagsAnswersTheTgsUsageForAnyTypeOverwritingTheWord) {
  const krb5_authdatatype types[] = {128, 0, 1, 129, -1, 0x2080};
  const krb5_flags before[] = {0, -1, 1, 0x7fffffff, 0x6};
  for (krb5_authdatatype type : types) {
    for (krb5_flags word : before) {
      krb5_flags flags = word;
      table().flags(shared_context(), nullptr, type, &flags);
      EXPECT_EQ(flags, QRL_AD_USAGE_TGS_REQ)
          << "type " << type << ", word before " << word;
    }
  }
}

// --- request_init and request_fini ------------------------------------------

class RequestTest : public ModuleTest {
protected:
  TicketFixture tk;
};

// Only an answer of exactly 1 from qrlIsSelfQuorrald marks the host as the
// agent, in which case a verified PAC is not delivered.
TEST_F(RequestTest, OnlyAnExactOneFromTheAgentLibraryStopsDelivery) {
  const Bytes pac = tk.pac();
  const struct {
    int32_t answer;
    bool delivered;
  } cases[] = {{1, false}, {0, true}, {2, true}, {-1, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "qrlIsSelfQuorrald answers " << c.answer);
    void *rc = new_record(c.answer);
    EXPECT_EQ(piece(rc), kEmptyPiece) << "a new record holds no PAC";
    ASSERT_EQ(import(rc, pac), 0);
    EXPECT_EQ(verify(rc, tk.server_key.get(), tk.ap), 0);
    if (c.delivered) {
      expect_one_delivery(tk, pac);
    } else {
      expect_agent_untouched();
    }
    end_record(rc);
  }
}

TEST_F(RequestTest, InitWithoutMemoryLeavesTheOutArgumentAndAsksNobody) {
  qrl_fake::steer().is_self_answer = 1;
  qrl_fake::fail_module_allocation(1);
  int sentinel = 0;
  void *rc = &sentinel;
  EXPECT_EQ(t.request_init(ctx, nullptr, nullptr, &rc), kENOMEM);
  EXPECT_TRUE(qrl_fake::allocation_failure_served());
  EXPECT_EQ(rc, &sentinel);
  expect_agent_untouched();
}

TEST_F(RequestTest, FiniOfANullRecordDoesNothing) {
  t.request_fini(ctx, nullptr, nullptr, nullptr);
  expect_agent_untouched();
}

// Ending a record gives back everything it held; TearDown then finds no
// block of the module left.
TEST_F(RequestTest, FiniReleasesTheRecordAndItsCopy) {
  for (size_t length : {size_t{0}, size_t{40}}) {
    SCOPED_TRACE(testing::Message() << "record holding " << length << " bytes");
    void *rc = length == 0 ? new_record() : holding(pattern(length));
    ASSERT_NE(qrl_fake::live_module_blocks(), 0U);
    end_record(rc);
    EXPECT_EQ(qrl_fake::live_module_blocks(), 0U);
    expect_agent_untouched();
  }
}

// --- import_authdata
// ----------------------------------------------------------

class ImportTest : public ModuleTest {};

TEST_F(ImportTest, RefusalsLeaveTheRecordAsItWas) {
  Bytes earlier = pattern(24, 3);
  Bytes pac = pattern(32, 9);
  Bytes other = pattern(8, 5);
  Element pac128(pac, 128);
  Element type1(pac, 1);
  Element type129(pac, 129);
  Element high129(pac, 0x2000 | 129);
  Element later128(other, 128);
  krb5_authdata *empty_list[] = {nullptr};
  krb5_authdata *type1_list[] = {&type1.ad, nullptr};
  krb5_authdata *type129_list[] = {&type129.ad, nullptr};
  krb5_authdata *high129_list[] = {&high129.ad, nullptr};
  krb5_authdata *pac_list[] = {&pac128.ad, nullptr};
  krb5_authdata *pac_second[] = {&type1.ad, &later128.ad, nullptr};
  const struct {
    const char *what;
    krb5_authdata **list;
    krb5_boolean kdc_issued;
    bool null_record;
  } cases[] = {
      {"null record", pac_list, FALSE, true},
      {"null record and null list", nullptr, FALSE, true},
      {"null list pointer", nullptr, FALSE, false},
      {"null first slot", empty_list, FALSE, false},
      {"type 1", type1_list, FALSE, false},
      {"type 129", type129_list, FALSE, false},
      {"type 129 with bit 13 set", high129_list, FALSE, false},
      {"type 128 only in the second element", pac_second, FALSE, false},
      {"KDC-issued", pac_list, TRUE, false},
      {"KDC-issued, any true value", pac_list, 2, false},
  };
  for (int32_t is_self : {0, 1}) {
    void *rc = holding(earlier, is_self);
    const size_t blocks = qrl_fake::live_module_blocks();
    for (const auto &c : cases) {
      SCOPED_TRACE(testing::Message()
                   << c.what << ", is_agent_self " << is_self);
      EXPECT_EQ(t.import_authdata(ctx, nullptr, nullptr,
                                  c.null_record ? nullptr : rc, c.list,
                                  c.kdc_issued, nullptr),
                kEINVAL);
      EXPECT_EQ(piece(rc), piece_of(earlier));
      EXPECT_EQ(qrl_fake::live_module_blocks(), blocks);
      expect_agent_untouched();
    }
  }
}

TEST_F(ImportTest, CopiesTheFirstElementWhoseLowThirteenBitsAre128) {
  Principal issuer = principal("krbtgt/EXAMPLE.COM@EXAMPLE.COM");
  const struct {
    krb5_const_principal issuer;
    krb5_authdatatype type;
    int32_t is_self;
  } cases[] = {
      {nullptr, 128, 0},
      {issuer.get(), 128, 0},
      {nullptr, 128, 1},
      {nullptr, 0x2000 | 128, 0},
      {nullptr, static_cast<krb5_authdatatype>(0x80000080U), 0},
      {issuer.get(), static_cast<krb5_authdatatype>(0xffffe080U), 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "type 0x" << std::hex << c.type << std::dec << ", issuer "
                 << (c.issuer != nullptr ? "set" : "null") << ", is_agent_self "
                 << c.is_self);
    void *rc = new_record(c.is_self);
    Bytes pac = pattern(100, 4);
    Element e(pac, c.type);
    krb5_authdata *list[] = {&e.ad, nullptr};
    ASSERT_EQ(
        t.import_authdata(ctx, nullptr, nullptr, rc, list, FALSE, c.issuer), 0);
    EXPECT_EQ(piece(rc), piece_of(pac));
    expect_agent_untouched();
    end_record(rc);
  }
}

TEST_F(ImportTest, OnlyTheFirstOfTwoPacsIsCopied) {
  void *rc = new_record();
  Bytes first = pattern(16, 1);
  Bytes second = pattern(48, 2);
  Element a(first);
  Element b(second);
  krb5_authdata *list[] = {&a.ad, &b.ad, nullptr};
  ASSERT_EQ(t.import_authdata(ctx, nullptr, nullptr, rc, list, FALSE, nullptr),
            0);
  EXPECT_EQ(piece(rc), piece_of(first));
}

// An empty element empties the record (its earlier copy given back), so a
// verify after it has nothing to verify; the element's contents pointer,
// null here, is never read.
TEST_F(ImportTest, ZeroLengthElementEmptiesTheRecordWithoutReadingContents) {
  TicketFixture tk;
  for (bool held_before : {false, true}) {
    SCOPED_TRACE(held_before ? "record held a PAC" : "record was empty");
    void *rc = held_before ? holding(tk.pac()) : new_record();
    krb5_authdata e{};
    e.ad_type = 128;
    e.length = 0;
    e.contents = nullptr;
    krb5_authdata *list[] = {&e, nullptr};
    ASSERT_EQ(
        t.import_authdata(ctx, nullptr, nullptr, rc, list, FALSE, nullptr), 0);
    EXPECT_EQ(piece(rc), kEmptyPiece);
    EXPECT_EQ(qrl_fake::live_module_blocks(), 1U) << "only the record is left";
    EXPECT_EQ(verify(rc, tk.server_key.get(), tk.ap), kEINVAL);
    expect_agent_untouched();
    end_record(rc);
  }
}

TEST_F(ImportTest, ASecondImportReplacesTheFirstReleasingIt) {
  void *rc = holding(pattern(64, 1));
  const Bytes second = pattern(10, 2);
  ASSERT_EQ(import(rc, second), 0);
  EXPECT_EQ(piece(rc), piece_of(second));
  EXPECT_EQ(qrl_fake::live_module_blocks(), 2U) << "the record and one copy";
}

TEST_F(ImportTest, FailedCopyKeepsTheEarlierOne) {
  const Bytes earlier = pattern(64, 1);
  void *rc = holding(earlier);
  qrl_fake::fail_module_allocation(1);
  EXPECT_EQ(import(rc, pattern(200, 2)), kENOMEM);
  EXPECT_TRUE(qrl_fake::allocation_failure_served());
  EXPECT_EQ(piece(rc), piece_of(earlier));
}

TEST_F(ImportTest, TheCopyIsIndependentOfTheCallersElement) {
  void *rc = new_record();
  auto element_bytes = std::make_unique<Bytes>(pattern(300, 6));
  const Bytes original = *element_bytes;
  ASSERT_EQ(import(rc, *element_bytes), 0);
  std::fill(element_bytes->begin(), element_bytes->end(), 0xff);
  element_bytes.reset();
  EXPECT_EQ(piece(rc), piece_of(original));
}

// --- verify: the paths that deliver nothing
// -----------------------------------

class VerifyTest : public ModuleTest {
protected:
  TicketFixture tk;
};

TEST_F(VerifyTest, NoRecordOrNoCopyIsRefusedAndTheAgentNotReached) {
  EXPECT_EQ(verify(nullptr, tk.server_key.get(), tk.ap), kEINVAL);
  expect_agent_untouched();
  for (int32_t is_self : {0, 1}) {
    SCOPED_TRACE(testing::Message() << "is_agent_self " << is_self);
    void *rc = new_record(is_self);
    EXPECT_EQ(verify(rc, tk.server_key.get(), tk.ap), kEINVAL);
    expect_agent_untouched();
    EXPECT_EQ(piece(rc), kEmptyPiece);
  }
}

// Inside the agent's own process nothing is verified: bytes that would not
// even parse get the same success as a good PAC, and neither is delivered.
TEST_F(VerifyTest, InsideTheAgentNothingIsVerifiedOrSent) {
  const Bytes cases[] = {tk.pac(), {1, 2, 3}};
  for (const Bytes &bytes : cases) {
    SCOPED_TRACE(testing::Message() << bytes.size() << " bytes");
    void *rc = holding(bytes, 1);
    EXPECT_EQ(verify(rc, tk.server_key.get(), tk.ap), 0);
    expect_agent_untouched();
    EXPECT_EQ(piece(rc), piece_of(bytes));
    end_record(rc);
  }
}

TEST_F(VerifyTest, BytesThatDoNotParseReturnTheParseCodeUnchanged) {
  Bytes truncated = tk.pac();
  ASSERT_GT(truncated.size(), 9U);
  truncated.erase(truncated.end() - 9, truncated.end()); // cut short by 9
  Bytes many_buffers = pattern(64);
  many_buffers[0] = 0xff; // cBuffers far beyond the bytes
  many_buffers[1] = 0xff;
  many_buffers[2] = 0;
  many_buffers[3] = 0;
  Bytes version1(16, 0);
  version1[0] = 1; // one buffer
  version1[4] = 1; // version 1
  const struct {
    const char *what;
    Bytes bytes;
  } cases[] = {
      {"three bytes", {1, 2, 3}},
      {"a signed PAC cut short", truncated},
      {"a header claiming 65535 buffers", many_buffers},
      {"a header of version 1", version1},
  };
  bool saw_other_than_einval = false;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    krb5_pac parsed = nullptr;
    const krb5_error_code expected =
        krb5_pac_parse(ctx, c.bytes.data(), c.bytes.size(), &parsed);
    ASSERT_NE(expected, 0) << "the case must not parse";
    saw_other_than_einval |= expected != kEINVAL;
    void *rc = holding(c.bytes);
    EXPECT_EQ(verify(rc, tk.server_key.get(), tk.ap), expected);
    expect_agent_untouched();
    EXPECT_EQ(piece(rc), piece_of(c.bytes));
    end_record(rc);
  }
  EXPECT_TRUE(saw_other_than_einval)
      << "some case must give a code that differs from the module's own";
}

// A PAC that parses but does not verify: the login goes on (0), and the agent
// is not even asked for a session.
TEST_F(VerifyTest, APacThatFailsVerificationIsNotDelivered) {
  const qrl_test::PacFor genuine{tk.client.get(), tk.authtime,
                                 tk.server_key.get(), tk.kdc_key.get()};
  for (const qrl_test::ForgedPacCase &c : qrl_test::kForgedPacCases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = qrl_test::forged_pac(ctx, c.forgery, genuine);
    // The case fails the library's own verification for the reason named.
    krb5_pac parsed = nullptr;
    ASSERT_EQ(krb5_pac_parse(ctx, bytes.data(), bytes.size(), &parsed), 0);
    EXPECT_EQ(krb5_pac_verify(ctx, parsed, tk.authtime, tk.client.get(),
                              tk.server_key.get(), nullptr),
              c.verify_code);
    krb5_pac_free(ctx, parsed);

    void *rc = holding(bytes);
    EXPECT_EQ(verify(rc, tk.server_key.get(), tk.ap), 0);
    expect_agent_untouched();
    EXPECT_EQ(piece(rc), piece_of(bytes));
    end_record(rc);
  }
}

TEST_F(VerifyTest, NoSessionMeansNothingSentOrClosed) {
  void *rc = holding(tk.pac());
  qrl_fake::steer().open_leaves_null = true;
  EXPECT_EQ(verify(rc, tk.server_key.get(), tk.ap), 0);
  EXPECT_EQ(qrl_fake::agent_calls(), std::vector<std::string>{"open"});
  EXPECT_TRUE(qrl_fake::deliveries().empty());
}

// A ticket without a client name: the library verifies the PAC's checksums
// (there is no name to check it against) but cannot give the name in text
// form, so nothing is sent and the session is closed.
TEST_F(VerifyTest, WithoutAClientNameNothingIsSentButTheSessionIsClosed) {
  const qrl_test::FakeApReq nameless{nullptr, tk.authtime, tk.authtime + 60,
                                     tk.authtime + 36000,
                                     tk.authtime + 7 * 86400};
  void *rc = holding(tk.pac());
  EXPECT_EQ(verify(rc, tk.server_key.get(), nameless), 0);
  const std::vector<qrl_fake::Session> sessions = qrl_fake::sessions();
  ASSERT_EQ(sessions.size(), 1U);
  EXPECT_TRUE(sessions[0].deliveries.empty());
  EXPECT_TRUE(sessions[0].closed);
}

// --- verify: the delivering path ---------------------------------------------

TEST_F(VerifyTest, FailuresReportedByTheAgentLibraryChangeNothing) {
  const Bytes pac = tk.pac();
  void *rc = holding(pac);
  qrl_fake::steer().open_result = -1;
  qrl_fake::steer().send_result = -1;
  qrl_fake::steer().close_result = -1;
  EXPECT_EQ(verify(rc, tk.server_key.get(), tk.ap), 0);
  expect_one_delivery(tk, pac);
  EXPECT_EQ(piece(rc), piece_of(pac));
}

// Real PACs, from the smallest that krb5_pac_sign makes to the sizes that
// KDCs issue, each verified by the real libkrb5 and delivered byte for byte
// with the ticket's client, authtime and end time (the ticket's start time
// and renew-till differ from those, so a mix-up shows).
TEST_F(VerifyTest, RealPacsOfEverySizeAreDeliveredWhole) {
  ASSERT_NE(tk.ap.enc.times.starttime, tk.ap.enc.times.authtime);
  ASSERT_NE(tk.ap.enc.times.renew_till, tk.ap.enc.times.endtime);
  const struct {
    const char *what;
    Bytes bytes;
    size_t size;
  } cases[] = {
      {"the smallest signed PAC", tk.pac(), tk.pac().size()},
      {"an MIT KDC's PAC",
       qrl_test::kdc_style_pac(ctx, tk.client.get(), tk.server.get(),
                               tk.authtime, tk.server_key.get(),
                               tk.kdc_key.get()),
       144},
      {"4 KiB", tk.pac(4096), 4096},
      {"48 KB", tk.pac(48000), 48000},
      {"128 KiB", tk.pac(size_t{128} * 1024), size_t{128} * 1024},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.bytes.size(), c.size);
    void *rc = holding(c.bytes);
    EXPECT_EQ(verify(rc, tk.server_key.get(), tk.ap), 0);
    expect_one_delivery(tk, c.bytes);
    EXPECT_EQ(piece(rc), piece_of(c.bytes)) << "verify leaves the record";
    qrl_fake::clear_agent();
    end_record(rc);
  }
}

// The order the module must keep with the agent: nothing is handed off
// before the PAC has verified (a forged PAC does not even open a session),
// and each verify that delivers has a session of its own: open, one send,
// close.
TEST_F(VerifyTest, CallOrderVerificationFirstThenOneSessionPerVerify) {
  Key other_key = random_key();
  const Bytes pac = tk.pac();
  void *good = holding(pac);
  void *forged = holding(qrl_test::signed_pac(
      ctx, tk.client.get(), tk.authtime, other_key.get(), tk.kdc_key.get()));
  EXPECT_EQ(verify(good, tk.server_key.get(), tk.ap), 0);
  EXPECT_EQ(verify(forged, tk.server_key.get(), tk.ap), 0);
  EXPECT_EQ(verify(good, tk.server_key.get(), tk.ap), 0);
  EXPECT_EQ(qrl_fake::agent_calls(),
            (std::vector<std::string>{"open", "send", "close", "open", "send",
                                      "close"}));
  const std::vector<qrl_fake::Session> sessions = qrl_fake::sessions();
  ASSERT_EQ(sessions.size(), 2U);
  for (const qrl_fake::Session &s : sessions) {
    EXPECT_EQ(s.deliveries.size(), 1U);
    EXPECT_TRUE(s.closed);
  }
}

TEST(KdcStylePac, HoldsTheFourBuffersOfAnMitKdc) {
  TicketFixture tk;
  const Bytes pac = qrl_test::kdc_style_pac(
      tk.ctx, tk.client.get(), tk.server.get(), tk.authtime,
      tk.server_key.get(), tk.kdc_key.get());
  std::vector<uint32_t> types = qrl_test::pac_types(tk.ctx, pac);
  std::sort(types.begin(), types.end());
  EXPECT_EQ(types, (std::vector<uint32_t>{6, 7, 10, 16}));
}

} // namespace
} // namespace qrl_unit
