// Behaviour of the module's table, hooks, request record, import and
// verification, driven through the table of the loaded qrl_pac.so with the
// real libkrb5 behind it and the agent library faked.
#include "module_fixture.h"

#include <algorithm>
#include <array>

namespace spine {
namespace {

using qrl_fake::count;
using qrl_fake::events_of;

// The errno values are retyped as krb5_error_code, so they compare with the module's results as
// like with like.
constexpr krb5_error_code kEINVAL = EINVAL;
constexpr krb5_error_code kENOMEM = ENOMEM;

// --- The table and the module-wide hooks ------------------------------------

TEST(Table, HoldsTheNameTheTypeListAndTwelveOperations) {
  const qrl_test::AuthdataTable &t = table();
  ASSERT_NE(t.name, nullptr);
  EXPECT_STREQ(t.name, "qrl_pac");
  ASSERT_NE(t.ad_type_list, nullptr);
  EXPECT_EQ(t.ad_type_list[0], 128);
  EXPECT_EQ(t.ad_type_list[1], 0);

  // The table is read as 20 pointer-sized slots. Copying the bytes avoids casting function
  // pointers to object pointers. The copy writes sizeof t bytes, so the table must not outgrow
  // this array. When entries are added, enlarge the array and the pattern together.
  std::array<const void *, 20> slots{};
  std::memcpy(slots.data(), &t, sizeof t);
  // True marks a slot that must be null. Twelve slots must be set and eight, namely 7 to 11, 13,
  // 14 and 19, must be null, so filling in an optional operation fails here until the pattern is
  // changed.
  const std::array<bool, 20> null_slot = {
      false, false, false, false, false, false, false, true,  true,  true,
      true,  true,  false, true,  true,  false, false, false, false, true};
  for (size_t i = 0; i < slots.size(); ++i)
    EXPECT_EQ(slots[i] == nullptr, null_slot[i]) << "slot " << i;
}

TEST(Hooks, InitHandsBackANullContextEveryTime) {
  const qrl_test::AuthdataTable &t = table();
  // The second round shows that an earlier init leaves nothing behind that changes the answer.
  for (int round = 0; round < 2; ++round) {
    void *plugin_context = &plugin_context; // non-null before the call
    EXPECT_EQ(t.init(shared_context(), &plugin_context), 0);
    EXPECT_EQ(plugin_context, nullptr);
  }
  // The null passed here is the same context that init handed back.
  t.fini(shared_context(), nullptr);
}

TEST(Hooks, FlagsAnswersExactlyTwoForAnyTypeOverwritingTheWord) {
  // The list mixes the module's own type with zero, neighbours, a negative value and 0x2080, which
  // is 128 with bit 13 set, so an answer that depended on the type would show.
  const krb5_authdatatype types[] = {128, 0, 1, 129, -1, 0x2080};
  // These starting words tell overwriting from setting a bit. OR-ing 2 into 1 would give 3, and
  // into 0x6 would leave 6, while an overwrite gives 2 for both.
  const krb5_flags before[] = {0, -1, 1, 0x7fffffff, 0x6};
  for (krb5_authdatatype type : types) {
    for (krb5_flags word : before) {
      krb5_flags flags = word;
      table().flags(shared_context(), nullptr, type, &flags);
      EXPECT_EQ(flags, 2) << "type " << type << ", word before " << word;
    }
  }
}

// --- request_init and request_fini ------------------------------------------

class RequestTest : public ModuleTest {};

// Only the answer 1 counts as yes. The answers 2 and -1 are non-zero but must be recorded as 0, so
// storing the raw answer or testing it for truth would fail.
TEST_F(RequestTest, InitRecordsWhetherTheHostIsTheAgentFromItsExactAnswer) {
  const struct {
    int32_t answer;
    int32_t is_agent_self;
  } cases[] = {{1, 1}, {0, 0}, {2, 0}, {-1, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "qrlIsSelfQuorrald answers " << c.answer);
    // Each case starts from a reset fake, so the single call and single allocation expected below
    // belong to this request_init alone.
    qrl_fake::reset();
    qrl_fake::steer().is_self_answer = c.answer;
    void *rc = nullptr;
    ASSERT_EQ(t.request_init(ctx, nullptr, nullptr, &rc), 0);
    ASSERT_NE(rc, nullptr);
    const Snapshot s = snapshot(rc);
    EXPECT_EQ(s, (Snapshot{0, 0, nullptr, {}, c.is_agent_self}));
    EXPECT_EQ(qrl_fake::calls(), std::vector<Call>{Call::is_self});
    const auto allocations = qrl_fake::module_allocations();
    ASSERT_EQ(allocations.size(), 1U);
    EXPECT_TRUE(allocations[0].zeroed) << "the record must be zero-filled";
    EXPECT_EQ(allocations[0].size, sizeof(PacRequestContext));
    t.request_fini(ctx, nullptr, nullptr, rc);
    EXPECT_EQ(qrl_fake::live_module_blocks(), 0U);
  }
}

// The allocation comes before the question to the agent library: when it fails, no call is logged
// although an answer of 1 was ready. The out argument starts at the address of a local, so storing
// null or anything else there on failure would be noticed.
TEST_F(RequestTest, InitWithoutMemoryLeavesTheOutArgumentAndAsksNobody) {
  qrl_fake::steer().is_self_answer = 1;
  qrl_fake::fail_module_allocation(1);
  int sentinel = 0;
  void *rc = &sentinel;
  EXPECT_EQ(t.request_init(ctx, nullptr, nullptr, &rc), kENOMEM);
  EXPECT_TRUE(qrl_fake::allocation_failure_served());
  EXPECT_EQ(rc, &sentinel);
  EXPECT_TRUE(qrl_fake::calls().empty());
}

// A null record is what a caller may hold after a failed request_init, so fini has to accept it
// without calling the library.
TEST_F(RequestTest, FiniOfANullRecordDoesNothing) {
  t.request_fini(ctx, nullptr, nullptr, nullptr);
  EXPECT_TRUE(qrl_fake::calls().empty());
}

// With no copy held, fini must skip the library's release function and free just the one block of
// the record.
TEST_F(RequestTest, FiniOfAnEmptyRecordReleasesOnlyTheRecord) {
  PacRequestContext *rc = new_record();
  ASSERT_EQ(qrl_fake::live_module_blocks(), 1U);
  end_record(rc);
  EXPECT_TRUE(qrl_fake::calls().empty());
  EXPECT_EQ(qrl_fake::live_module_blocks(), 0U);
}

// The record and its PAC copy are separate allocations, hence two live blocks before fini and none
// after. The copy goes back through free_data_contents exactly once.
TEST_F(RequestTest, FiniReleasesAHeldCopyOnceThroughTheLibrary) {
  PacRequestContext *rc = holding(pattern(40));
  // Both addresses are saved now because the record is gone after end_record. They are later
  // compared as plain addresses and not followed.
  const void *copy = rc->pac.data;
  const void *pac_field = &rc->pac;
  ASSERT_EQ(qrl_fake::live_module_blocks(), 2U);
  end_record(rc);
  EXPECT_EQ(qrl_fake::calls(), std::vector<Call>{Call::free_data_contents});
  const auto freed = events_of(Call::free_data_contents);
  ASSERT_EQ(freed.size(), 1U);
  EXPECT_EQ(freed[0].data.get(), pac_field);
  EXPECT_EQ(freed[0].bytes_ptr.get(), copy);
  EXPECT_EQ(qrl_fake::live_module_blocks(), 0U);
}

// --- import_authdata
// ----------------------------------------------------------

class ImportTest : public ModuleTest {};

// All refusals run against one record that already holds 24 bytes, so a refusal that cleared,
// replaced or partly updated it would show in the snapshot.
TEST_F(ImportTest, RefusalsLeaveTheRecordAsItWas) {
  Bytes earlier = pattern(24, 3);
  Bytes pac = pattern(32, 9);
  Bytes other = pattern(8, 5);
  Element pac128(pac, 128);
  Element type1(pac, 1);
  Element type129(pac, 129);
  // This is 0x2081. Masking off the bits above the low thirteen leaves 129, so the type must still
  // be refused.
  Element high129(pac, 0x2000 | 129);
  Element later128(other, 128);
  krb5_authdata *empty_list[] = {nullptr};
  krb5_authdata *type1_list[] = {&type1.ad, nullptr};
  krb5_authdata *type129_list[] = {&type129.ad, nullptr};
  krb5_authdata *high129_list[] = {&high129.ad, nullptr};
  krb5_authdata *pac_list[] = {&pac128.ad, nullptr};
  // The type 128 element sits behind one of type 1. The module judges the list by its first slot
  // and does not search further.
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
  // Both values are tried because the refusals must not depend on whether the host is the agent.
  for (int32_t is_self : {0, 1}) {
    PacRequestContext *rc = holding(earlier, is_self);
    for (const auto &c : cases) {
      SCOPED_TRACE(testing::Message()
                   << c.what << ", is_agent_self " << is_self);
      const Snapshot before = snapshot(rc);
      // The log is emptied after the record is built, so its own allocations are not taken for
      // work done by the refused import.
      qrl_fake::clear_log();
      EXPECT_EQ(t.import_authdata(ctx, nullptr, nullptr,
                                  c.null_record ? nullptr : rc, c.list,
                                  c.kdc_issued, nullptr),
                kEINVAL);
      EXPECT_EQ(snapshot(rc), before);
      EXPECT_TRUE(qrl_fake::calls().empty());
      EXPECT_TRUE(qrl_fake::module_allocations().empty());
    }
  }
}

// The flag bits above the low thirteen are ignored when matching the type: 0x80000080 and
// 0xffffe080, each masked with 0x1fff, both give 0x80, which is 128. The issuer and is_agent_self
// must make no difference to the copy.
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
    PacRequestContext *rc = new_record(c.is_self);
    // This drops the allocation of the record itself, leaving the copy as the one allocation
    // counted below.
    qrl_fake::clear_log();
    Bytes pac = pattern(100, 4);
    Element e(pac, c.type);
    krb5_authdata *list[] = {&e.ad, nullptr};
    ASSERT_EQ(
        t.import_authdata(ctx, nullptr, nullptr, rc, list, FALSE, c.issuer), 0);
    EXPECT_EQ(rc->pac.length, pac.size());
    // The contents must be equal but the address different, since the record has to own its bytes
    // rather than borrow the caller's.
    EXPECT_NE(static_cast<const void *>(rc->pac.data),
              static_cast<const void *>(pac.data()));
    EXPECT_EQ(snapshot(rc).bytes, pac);
    EXPECT_EQ(rc->pac.magic, 0);
    EXPECT_EQ(rc->is_agent_self, c.is_self);
    const auto allocations = qrl_fake::module_allocations();
    ASSERT_EQ(allocations.size(), 1U);
    // The buffer is exactly as long as the element and is filled completely by the copy, so it
    // need not be zeroed first.
    EXPECT_FALSE(allocations[0].zeroed);
    EXPECT_EQ(allocations[0].size, pac.size());
    EXPECT_TRUE(qrl_fake::calls().empty());
    end_record(rc);
  }
}

// The lengths differ, 16 against 48 bytes, so taking the later element or joining the two could
// not pass.
TEST_F(ImportTest, OnlyTheFirstOfTwoPacsIsCopied) {
  PacRequestContext *rc = new_record();
  Bytes first = pattern(16, 1);
  Bytes second = pattern(48, 2);
  Element a(first);
  Element b(second);
  krb5_authdata *list[] = {&a.ad, &b.ad, nullptr};
  ASSERT_EQ(t.import_authdata(ctx, nullptr, nullptr, rc, list, FALSE, nullptr),
            0);
  EXPECT_EQ(snapshot(rc).bytes, first);
}

// An empty element is a success, not a refusal. It leaves null data and length 0, allocates
// nothing, and still releases a copy held before, so stale bytes cannot be verified later.
TEST_F(ImportTest, ZeroLengthElementEmptiesTheRecordWithoutReadingContents) {
  for (bool held_before : {false, true}) {
    SCOPED_TRACE(held_before ? "record held a copy" : "record was empty");
    PacRequestContext *rc = held_before ? holding(pattern(20)) : new_record();
    const void *old_copy = rc->pac.data;
    qrl_fake::clear_log();
    krb5_authdata e{};
    e.ad_type = 128;
    e.length = 0;
    e.contents = nullptr; // must not be read
    krb5_authdata *list[] = {&e, nullptr};
    ASSERT_EQ(
        t.import_authdata(ctx, nullptr, nullptr, rc, list, FALSE, nullptr), 0);
    EXPECT_EQ(snapshot(rc), (Snapshot{0, 0, nullptr, {}, 0}));
    EXPECT_TRUE(qrl_fake::module_allocations().empty());
    const auto freed = events_of(Call::free_data_contents);
    ASSERT_EQ(freed.size(), held_before ? 1U : 0U);
    if (held_before) {
      EXPECT_EQ(freed[0].bytes_ptr.get(), old_copy);
    }
    end_record(rc);
  }
}

// After replacing 64 bytes with 10, the old block must be released once. Two live blocks remain; a
// third would mean the first copy was leaked.
TEST_F(ImportTest, ASecondImportReplacesTheFirstReleasingItOnce) {
  PacRequestContext *rc = holding(pattern(64, 1));
  const void *first_copy = rc->pac.data;
  const Bytes second = pattern(10, 2);
  ASSERT_EQ(import(rc, second), 0);
  EXPECT_EQ(rc->pac.length, 10U);
  EXPECT_EQ(snapshot(rc).bytes, second);
  const auto freed = events_of(Call::free_data_contents);
  ASSERT_EQ(freed.size(), 1U);
  EXPECT_EQ(freed[0].bytes_ptr.get(), first_copy);
  EXPECT_EQ(qrl_fake::live_module_blocks(), 2U); // the record and one copy
}

// The new copy has to be allocated before the old one is released. In the other order, a failed
// allocation would leave the record without its earlier PAC.
TEST_F(ImportTest, FailedCopyKeepsTheEarlierOneUnreleased) {
  PacRequestContext *rc = holding(pattern(64, 1));
  const Snapshot before = snapshot(rc);
  qrl_fake::fail_module_allocation(1);
  EXPECT_EQ(import(rc, pattern(200, 2)), kENOMEM);
  EXPECT_TRUE(qrl_fake::allocation_failure_served());
  EXPECT_EQ(snapshot(rc), before);
  EXPECT_EQ(count(Call::free_data_contents), 0U);
}

TEST_F(ImportTest, TheCopyIsIndependentOfTheCallersElement) {
  PacRequestContext *rc = new_record();
  auto element_bytes = std::make_unique<Bytes>(pattern(300, 6));
  const Bytes original = *element_bytes;
  ASSERT_EQ(import(rc, *element_bytes), 0);
  // The source is overwritten first and freed afterwards, so a record that merely kept the pointer
  // would show 0xff bytes or read freed memory.
  std::fill(element_bytes->begin(), element_bytes->end(), 0xff);
  element_bytes.reset();
  EXPECT_EQ(snapshot(rc).bytes, original);
}

// --- verify: the paths that deliver nothing
// -----------------------------------

class VerifyTest : public ModuleTest {
protected:
  // The test framework builds a new fixture object for each test, so every test gets its own
  // ticket, keys and principals.
  TicketFixture tk;
};

// A record without a copy is refused even when is_agent_self is 1, so the check for a copy comes
// before the shortcut for the agent's own process.
TEST_F(VerifyTest, NoRecordOrNoCopyIsRefusedWithoutAnyCall) {
  EXPECT_EQ(verify(nullptr, tk.server_key.get(), tk.ap), kEINVAL);
  EXPECT_TRUE(qrl_fake::calls().empty());
  for (int32_t is_self : {0, 1}) {
    SCOPED_TRACE(testing::Message() << "is_agent_self " << is_self);
    PacRequestContext *rc = new_record(is_self);
    const Snapshot before = snapshot(rc);
    EXPECT_EQ(verify(rc, tk.server_key.get(), tk.ap), kEINVAL);
    EXPECT_TRUE(qrl_fake::calls().empty());
    EXPECT_EQ(snapshot(rc), before);
  }
}

// When the host is the agent itself, verify succeeds at once. Parsing and sending are skipped
// although the copy is a good PAC, which keeps the agent from delivering to itself.
TEST_F(VerifyTest, InsideTheAgentNothingIsParsedOrSent) {
  PacRequestContext *rc = holding(tk.pac(), 1);
  const Snapshot before = snapshot(rc);
  EXPECT_EQ(verify(rc, tk.server_key.get(), tk.ap), 0);
  EXPECT_TRUE(qrl_fake::calls().empty());
  EXPECT_EQ(snapshot(rc), before);
}

// The expected code is not written down but obtained by giving the same bytes to krb5_pac_parse
// directly, so the test holds whatever code the library chooses.
TEST_F(VerifyTest, BytesThatDoNotParseReturnTheParseCodeUnchanged) {
  Bytes truncated = tk.pac();
  truncated.resize(truncated.size() - 9);
  Bytes many_buffers = pattern(64);
  // The count is little-endian: ff ff 00 00 reads as 65535 buffers, far more than 64 bytes can
  // describe.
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
    // If libkrb5 answered EINVAL for every case, passing its code on could not be told from the
    // module's own refusal.
    saw_other_than_einval |= expected != kEINVAL;
    PacRequestContext *rc = holding(c.bytes);
    const Snapshot before = snapshot(rc);
    EXPECT_EQ(verify(rc, tk.server_key.get(), tk.ap), expected);
    // No pac_free follows, because a failed parse yields no PAC to release.
    EXPECT_EQ(qrl_fake::calls(), std::vector<Call>{Call::pac_parse});
    EXPECT_EQ(snapshot(rc), before);
    end_record(rc);
  }
  EXPECT_TRUE(saw_other_than_einval)
      << "some case must give a code that differs from the module's own";
}

// A PAC that parses but does not verify: the parsed PAC is released once, no
// session is opened, and the login goes on.
TEST_F(VerifyTest, APacThatFailsVerificationIsReleasedAndNotDelivered) {
  Principal bob = principal("bob@EXAMPLE.COM");
  Key other_key = random_key();
  // Each case spoils one input of the check: the server key, the client name or the authtime,
  // which is off by one second. The verify_code is what libkrb5 reports, while the module itself
  // must still return 0.
  const struct {
    const char *what;
    Bytes bytes;
    krb5_error_code verify_code;
  } cases[] = {
      {"signed with another server key",
       qrl_test::signed_pac(ctx, tk.client.get(), tk.authtime, other_key.get(),
                            tk.kdc_key.get()),
       KRB5KRB_AP_ERR_MODIFIED},
      {"naming another client",
       qrl_test::signed_pac(ctx, bob.get(), tk.authtime, tk.server_key.get(),
                            tk.kdc_key.get()),
       KRB5KRB_AP_WRONG_PRINC},
      {"for another authtime",
       qrl_test::signed_pac(ctx, tk.client.get(), tk.authtime + 1,
                            tk.server_key.get(), tk.kdc_key.get()),
       KRB5KRB_AP_WRONG_PRINC},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    PacRequestContext *rc = holding(c.bytes);
    const Snapshot before = snapshot(rc);
    EXPECT_EQ(verify(rc, tk.server_key.get(), tk.ap), 0);
    EXPECT_EQ(
        qrl_fake::calls(),
        (std::vector<Call>{Call::pac_parse, Call::pac_verify, Call::pac_free}));
    const auto verified = events_of(Call::pac_verify);
    ASSERT_EQ(verified.size(), 1U);
    EXPECT_EQ(verified[0].result, c.verify_code);
    // The pointer released must be the one that the parse produced.
    EXPECT_EQ(events_of(Call::pac_free).at(0).pac.get(),
              events_of(Call::pac_parse).at(0).pac.get());
    EXPECT_EQ(snapshot(rc), before);
    end_record(rc);
  }
}

// A null session after the open ends the delivery quietly. The parsed PAC has already been freed
// by then, so nothing is left to release.
TEST_F(VerifyTest, NoSessionMeansNothingSentOrClosed) {
  PacRequestContext *rc = holding(tk.pac());
  qrl_fake::steer().open_leaves_null = true;
  EXPECT_EQ(verify(rc, tk.server_key.get(), tk.ap), 0);
  EXPECT_EQ(qrl_fake::calls(),
            (std::vector<Call>{Call::pac_parse, Call::pac_verify,
                               Call::pac_free, Call::session_open}));
}

// The name is formed after the session is opened, so this early exit must still close it.
// Returning straight away would leak one session per failed login.
TEST_F(VerifyTest, WithoutAClientNameNothingIsSentButTheSessionIsClosed) {
  PacRequestContext *rc = holding(tk.pac());
  const Snapshot before = snapshot(rc);
  qrl_fake::steer().unparse_fails = KRB5_PARSE_MALFORMED;
  EXPECT_EQ(verify(rc, tk.server_key.get(), tk.ap), 0);
  EXPECT_EQ(qrl_fake::calls(),
            (std::vector<Call>{Call::pac_parse, Call::pac_verify,
                               Call::pac_free, Call::session_open,
                               Call::unparse_name, Call::session_close}));
  EXPECT_EQ(events_of(Call::session_close).at(0).session.get(),
            qrl_fake::fake_session());
  EXPECT_EQ(snapshot(rc), before);
}

// --- verify: the delivering path ---------------------------------------------

TEST_F(VerifyTest, AVerifiedPacGoesToTheAgentInOneSession) {
  // The ticket's start time and renew-till differ from its authtime and end
  // time, so a mix-up shows in the times delivered.
  ASSERT_NE(tk.ap.enc.times.starttime, tk.ap.enc.times.authtime);
  ASSERT_NE(tk.ap.enc.times.renew_till, tk.ap.enc.times.endtime);
  PacRequestContext *rc = holding(tk.pac());
  const Snapshot before = snapshot(rc);
  EXPECT_EQ(verify(rc, tk.server_key.get(), tk.ap), 0);
  expect_delivery(qrl_fake::events(), rc, tk);
  EXPECT_EQ(snapshot(rc), before);
}

// All three calls report -1, yet the whole delivery still takes place, because the open does leave
// a session. The module goes by the session pointer, not by the result of the open, and the login
// result stays 0.
TEST_F(VerifyTest, FailuresReportedByTheAgentLibraryChangeNothing) {
  PacRequestContext *rc = holding(tk.pac());
  qrl_fake::steer().open_result = -1;
  qrl_fake::steer().send_result = -1;
  qrl_fake::steer().close_result = -1;
  EXPECT_EQ(verify(rc, tk.server_key.get(), tk.ap), 0);
  expect_delivery(qrl_fake::events(), rc, tk);
}

// Nothing in the record marks it as delivered, so a second verify repeats the full sequence.
// Clearing the log each round lets expect_delivery see one delivery at a time.
TEST_F(VerifyTest, EachVerifyDeliversAgainOverItsOwnSession) {
  PacRequestContext *rc = holding(tk.pac());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(testing::Message() << "verify " << round + 1);
    qrl_fake::clear_log();
    EXPECT_EQ(verify(rc, tk.server_key.get(), tk.ap), 0);
    expect_delivery(qrl_fake::events(), rc, tk);
  }
}

// Real PACs of the sizes that KDCs issue, each verified by the real libkrb5
// and delivered byte for byte.
TEST_F(VerifyTest, RealPacsOfEverySizeAreDeliveredWhole) {
  const struct {
    const char *what;
    Bytes bytes;
    size_t size;
  } cases[] = {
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
    // The size is confirmed before use, so a change in the PAC builder cannot quietly turn the
    // large cases into small ones.
    ASSERT_EQ(c.bytes.size(), c.size);
    PacRequestContext *rc = holding(c.bytes);
    EXPECT_EQ(verify(rc, tk.server_key.get(), tk.ap), 0);
    expect_delivery(qrl_fake::events(), rc, tk);
    const auto sent = events_of(Call::send);
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].bytes, c.bytes);
    end_record(rc);
  }
}

TEST(KdcStylePac, HoldsTheFourBuffersOfAnMitKdc) {
  TicketFixture tk;
  const Bytes pac = qrl_test::kdc_style_pac(
      tk.ctx, tk.client.get(), tk.server.get(), tk.authtime,
      tk.server_key.get(), tk.kdc_key.get());
  std::vector<uint32_t> types = qrl_test::pac_types(tk.ctx, pac);
  // Sorting makes the check independent of buffer order, while a missing, repeated or extra buffer
  // still fails.
  std::sort(types.begin(), types.end());
  EXPECT_EQ(types, (std::vector<uint32_t>{6, 7, 10, 16}));
}

} // namespace
} // namespace spine
