// Allocation-failure sweep: one whole request (two records, imports, a
// verified delivery, serialization into the second record, both records
// ended) is run once to find every allocation the module makes, then once
// per allocation with exactly that one failing. The failing operation must
// return ENOMEM with the record and the caller's cursor and count as they
// were; the request then goes on, and at the end the module holds no block.
// In the sanitized build LeakSanitizer checks the same at exit.
#include "module_fixture.h"

#include <cstdio>
#include <functional>

namespace qrl_unit {
namespace {

class AllocSweep : public ModuleTest {
protected:
  TicketFixture tk;
  std::vector<std::string> points_; // the step of each allocation, in order
  std::string failed_in_;           // the step in which the failure landed

  // Runs one step. If the armed failure lands in it, the step's own checks
  // run (on_failure) and, when given, the step is run once more to let the
  // request go on.
  void step(const char *label, const std::function<krb5_error_code()> &op,
            const std::function<void()> &on_failure,
            const std::function<void()> &on_success, bool retry = false) {
    SCOPED_TRACE(label);
    const size_t before = qrl_fake::module_allocation_count();
    const bool served_before = qrl_fake::allocation_failure_served();
    const krb5_error_code result = op();
    const size_t after = qrl_fake::module_allocation_count();
    for (size_t i = before; i < after; ++i)
      points_.emplace_back(label);
    if (qrl_fake::allocation_failure_served() && !served_before) {
      failed_in_ = label;
      EXPECT_EQ(result, ENOMEM);
      on_failure();
      if (retry) {
        ASSERT_EQ(op(), 0);
        on_success();
      }
      return;
    }
    EXPECT_EQ(result, 0);
    on_success();
  }

  void run_request(unsigned fail_at) {
    qrl_fake::reset();
    qrl_fake::fail_module_allocation(fail_at);
    points_.clear();
    failed_in_.clear();
    const Bytes pac = tk.pac(4096);
    const Bytes earlier = pattern(64, 3);

    void *a = nullptr;
    int sentinel = 0;
    void *out = &sentinel;
    step(
        "request_init of record A",
        [&] { return t.request_init(ctx, nullptr, nullptr, &out); },
        [&] {
          EXPECT_EQ(out, &sentinel) << "out-argument written on failure";
          EXPECT_TRUE(qrl_fake::agent_calls().empty());
        },
        [&] { a = out; }, true);
    ASSERT_NE(a, nullptr);

    const Bytes empty_piece = {0, 0, 0, 0};
    step(
        "import into empty record A", [&] { return import(a, earlier); },
        [&] { EXPECT_EQ(piece(a), empty_piece); }, [] {});

    Bytes before = piece(a);
    step(
        "import replacing A's copy", [&] { return import(a, pac); },
        [&] { EXPECT_EQ(piece(a), before) << "the earlier copy must stay"; },
        [] {});
    if (piece(a) != piece_of(pac)) {
      ASSERT_EQ(import(a, pac), 0);
    }

    step(
        "verify of A", [&] { return verify(a, tk.server_key.get(), tk.ap); },
        [] { ADD_FAILURE() << "verify allocated through the module"; },
        [&] { EXPECT_EQ(qrl_fake::deliveries().size(), 1U); });

    void *b = nullptr;
    out = &sentinel;
    step(
        "request_init of record B",
        [&] { return t.request_init(ctx, nullptr, nullptr, &out); },
        [&] { EXPECT_EQ(out, &sentinel); }, [&] { b = out; }, true);
    ASSERT_NE(b, nullptr);

    step(
        "import into empty record B", [&] { return import(b, earlier); },
        [&] { EXPECT_EQ(piece(b), empty_piece); }, [] {}, true);

    size_t total = 0;
    ASSERT_EQ(t.size(ctx, nullptr, nullptr, a, &total), 0);
    Bytes buffer(total + 3, 0);
    krb5_octet *cursor = buffer.data();
    size_t left = buffer.size();
    step(
        "externalize of A",
        [&] { return t.externalize(ctx, nullptr, nullptr, a, &cursor, &left); },
        [] { ADD_FAILURE() << "externalize allocated through the module"; },
        [&] { EXPECT_EQ(left, 3U); });

    before = piece(b);
    cursor = buffer.data();
    left = buffer.size();
    step(
        "internalize replacing B's copy",
        [&] { return t.internalize(ctx, nullptr, nullptr, b, &cursor, &left); },
        [&] {
          EXPECT_EQ(piece(b), before) << "the earlier PAC must stay";
          EXPECT_EQ(cursor, buffer.data());
          EXPECT_EQ(left, buffer.size());
        },
        [&] {
          EXPECT_EQ(left, 3U);
          EXPECT_EQ(piece(b), piece_of(pac));
        },
        true);

    qrl_fake::clear_agent();
    EXPECT_EQ(verify(b, tk.server_key.get(), tk.ap), 0);
    EXPECT_EQ(qrl_fake::deliveries().size(), 1U)
        << "the PAC read back is delivered";

    t.request_fini(ctx, nullptr, nullptr, a);
    t.request_fini(ctx, nullptr, nullptr, b);
    EXPECT_EQ(qrl_fake::live_module_blocks(), 0U)
        << "blocks left unreleased after a failure in " << failed_in_;
  }
};

TEST_F(AllocSweep, EveryAllocationOfARequestFailsCleanly) {
  run_request(0);
  ASSERT_FALSE(HasFailure());
  const std::vector<std::string> points = points_;
  // Each of the module's three allocation sites: the record, the copy in
  // import_authdata, the copy in internalize.
  EXPECT_EQ(
      points,
      (std::vector<std::string>{
          "request_init of record A", "import into empty record A",
          "import replacing A's copy", "request_init of record B",
          "import into empty record B", "internalize replacing B's copy"}));
  for (size_t i = 0; i < points.size(); ++i)
    (void)std::printf("[allocation %zu] %s\n", i + 1, points[i].c_str());

  for (unsigned n = 1; n <= points.size(); ++n) {
    SCOPED_TRACE(testing::Message()
                 << "allocation " << n << " fails (" << points[n - 1] << ")");
    run_request(n);
    EXPECT_EQ(failed_in_, points[n - 1]);
  }
  (void)std::printf("[figure] allocation points swept: %zu\n", points.size());
}

} // namespace
} // namespace qrl_unit
