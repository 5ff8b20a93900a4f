// The agent's own pieces: the SHA-256 digest as it is written, the bounded
// queue between the reader and the recording threads, the records it
// writes (their exact format, valid JSON whatever the client name holds,
// read back field for field), and the bound on its log lines.
#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "delivery_queue.h"
#include "output.h"
#include "record.h"
#include "sha256.h"

namespace {

using qrl_agent::sha256_hex;

// The digest comes from libcrypto; what is ours is asking for the right
// one and writing it as lower-case hex.
TEST(Sha256, HexOfKnownDigests) {
  EXPECT_EQ(sha256_hex("", 0),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc", 3),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

qrl_agent::PendingDelivery pending(const std::string &client, size_t size) {
  qrl_agent::PendingDelivery d;
  d.client = client;
  d.frame_size = size;
  return d;
}

// One delivery from the queue, as a recorder takes a batch of one.
bool pop(qrl_agent::DeliveryQueue &q, qrl_agent::PendingDelivery *out,
         uint64_t *ticket) {
  std::vector<qrl_agent::PendingDelivery> batch;
  if (!q.pop_batch(&batch, 1, ticket)) {
    return false;
  }
  *out = std::move(batch.front());
  return true;
}

bool readable(int event_fd) {
  uint64_t n = 0;
  return read(event_fd, &n, sizeof n) == static_cast<ssize_t>(sizeof n);
}

// First in, first out, within both bounds; a refused delivery stays with
// its owner, whose wake descriptor is written once room frees.
TEST(DeliveryQueue, BoundedFifoThatWakesTheRefused) {
  qrl_agent::DeliveryQueue q(2, 1000);
  const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_GE(wake, 0);
  auto a = pending("a", 400);
  auto b = pending("b", 400);
  auto c = pending("c", 400);
  auto big = pending("big", 5000);
  EXPECT_TRUE(q.try_push(a, wake));
  EXPECT_FALSE(q.try_push(big, wake)) << "over the byte bound";
  EXPECT_EQ(big.client, "big") << "a refused delivery is left as it was";
  EXPECT_TRUE(q.try_push(b, wake));
  EXPECT_FALSE(q.try_push(c, wake)) << "over the item bound";
  EXPECT_FALSE(readable(wake)) << "no room has freed yet";

  qrl_agent::PendingDelivery out;
  uint64_t ticket = 99;
  ASSERT_TRUE(pop(q, &out, &ticket));
  EXPECT_EQ(out.client, "a");
  EXPECT_EQ(ticket, 0U);
  EXPECT_TRUE(readable(wake)) << "the refused are told that room freed";
  ASSERT_TRUE(pop(q, &out, &ticket));
  EXPECT_EQ(out.client, "b");
  EXPECT_EQ(ticket, 1U);
  EXPECT_FALSE(readable(wake)) << "nobody was refused since";

  // Larger than the byte bound, it is still taken when nothing else waits,
  // and alone.
  EXPECT_TRUE(q.try_push(big, -1));
  EXPECT_FALSE(q.try_push(c, -1));
  ASSERT_TRUE(pop(q, &out, &ticket));
  EXPECT_EQ(out.client, "big");
  EXPECT_EQ(ticket, 2U);

  // Closing lets the recorder drain what is there, then stop.
  EXPECT_TRUE(q.try_push(c, -1));
  q.close();
  ASSERT_TRUE(pop(q, &out, &ticket));
  EXPECT_EQ(out.client, "c");
  EXPECT_EQ(ticket, 3U);
  EXPECT_FALSE(pop(q, &out, &ticket));
  close(wake);
}

// A recorder takes the oldest deliveries in a batch, and the tickets go on
// from one batch to the next.
TEST(DeliveryQueue, BatchesTakeTheOldestInOrder) {
  qrl_agent::DeliveryQueue q(10, 1000);
  for (const char *name : {"a", "b", "c"}) {
    auto d = pending(name, 10);
    ASSERT_TRUE(q.try_push(d, -1));
  }
  q.publish();
  std::vector<qrl_agent::PendingDelivery> batch;
  uint64_t first = 99;
  ASSERT_TRUE(q.pop_batch(&batch, 2, &first));
  ASSERT_EQ(batch.size(), 2U);
  EXPECT_EQ(batch[0].client, "a");
  EXPECT_EQ(batch[1].client, "b");
  EXPECT_EQ(first, 0U);
  ASSERT_TRUE(q.pop_batch(&batch, 5, &first));
  ASSERT_EQ(batch.size(), 1U);
  EXPECT_EQ(batch[0].client, "c");
  EXPECT_EQ(first, 2U);
}

// push_wait (used for deliveries held back when the agent stops) waits for
// room and keeps the order.
TEST(DeliveryQueue, PushWaitWaitsForRoom) {
  qrl_agent::DeliveryQueue q(1, 1000);
  auto first = pending("first", 10);
  ASSERT_TRUE(q.try_push(first, -1));
  std::atomic<bool> pushed{false};
  std::thread pusher([&] {
    q.push_wait(pending("second", 10));
    pushed.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(pushed.load()) << "pushed into a full queue";
  qrl_agent::PendingDelivery out;
  uint64_t ticket = 0;
  ASSERT_TRUE(pop(q, &out, &ticket));
  EXPECT_EQ(out.client, "first");
  pusher.join();
  ASSERT_TRUE(pop(q, &out, &ticket));
  EXPECT_EQ(out.client, "second");
}

// Records are ASCII: control characters and everything from U+007F up are
// escaped, and a byte that is not UTF-8 is written as \u00XX of the byte.
TEST(Records, JsonStringEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"alice@R", R"("alice@R")"},
      {R"(a"b\c/)", R"("a\"b\\c/")"},
      {std::string("tab\there\nnl\x01\x7f"), R"("tab\there\nnl\u0001\u007f")"},
      {"\xc3\xa9t\xc3\xa9@R", R"("\u00e9t\u00e9@R")"}, // valid UTF-8
      {"\xf0\x9f\x94\x91", R"("\ud83d\udd11")"},       // beyond U+FFFF
      {"\xff", R"("\u00ff")"},                         // not UTF-8
      {"\xc3", R"("\u00c3")"},                         // cut sequence
      {"\xc0\xaf", R"("\u00c0\u00af")"},               // overlong
      {"\xed\xa0\x80", R"("\u00ed\u00a0\u0080")"},     // surrogate
      {"a\xf4\x90\x80\x80z", R"("a\u00f4\u0090\u0080\u0080z")"}, // > U+10FFFF
  };
  for (const Case &c : cases) {
    EXPECT_EQ(qrl_agent::json_string(c.in), c.out);
  }
}

TEST(Records, UtcTime) {
  EXPECT_EQ(qrl_agent::utc_time(0, false), "1970-01-01T00:00:00Z");
  EXPECT_EQ(qrl_agent::utc_time(1700000000123, true),
            "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(qrl_agent::utc_time(-1000LL * 1, false), "1969-12-31T23:59:59Z");
  EXPECT_EQ(qrl_agent::utc_time(int64_t{INT32_MAX} * 1000, false),
            "2038-01-19T03:14:07Z");
}

TEST(Records, JsonLineReadsBackFieldForField) {
  qrl_agent::DeliveryRecord r;
  r.seq = 42;
  r.time_ms = 1700000000123;
  r.client = "odd \"name\"\\\x01\xff@R";
  r.authtime = -5;
  r.endtime = INT32_MAX;
  r.pac_size = 144;
  r.pac_parses = true;
  r.buffer_types = {10, 16, 6, 7};
  r.sha256 = sha256_hex("x", 1);
  r.peer_pid = 1234;
  r.peer_uid = 4294967294U;
  const std::string line = qrl_agent::json_line(r);
  // The format that every reader of the records relies on: field names,
  // their order and types, one line.
  EXPECT_EQ(line, "{\"seq\":42,\"time\":\"2023-11-14T22:13:20.123Z\","
                  "\"client\":\"odd \\\"name\\\"\\\\\\u0001\\u00ff@R\","
                  "\"authtime\":-5,\"endtime\":2147483647,\"pac_size\":144,"
                  "\"pac_parses\":true,\"buffer_types\":[10,16,6,7],"
                  "\"sha256\":\"" +
                      r.sha256 +
                      "\",\"peer_pid\":1234,\"peer_uid\":4294967294}\n");
  ASSERT_EQ(line.back(), '\n');
  ASSERT_EQ(line.find('\n'), line.size() - 1);
  qrl_agent_test::Record back;
  ASSERT_TRUE(
      qrl_agent_test::parse_record(line.substr(0, line.size() - 1), &back))
      << line;
  EXPECT_EQ(back.seq, 42U);
  EXPECT_EQ(back.time, "2023-11-14T22:13:20.123Z");
  // JSON gives the byte that is not UTF-8 back as U+00FF.
  EXPECT_EQ(back.client, "odd \"name\"\\\x01\xc3\xbf@R");
  EXPECT_EQ(back.authtime, -5);
  EXPECT_EQ(back.endtime, INT32_MAX);
  EXPECT_EQ(back.pac_size, 144U);
  EXPECT_TRUE(back.pac_parses);
  EXPECT_EQ(back.buffer_types, r.buffer_types);
  EXPECT_EQ(back.sha256, r.sha256);
  EXPECT_EQ(back.peer_pid, 1234);
  EXPECT_EQ(back.peer_uid, 4294967294);

  r.pac_parses = false;
  r.buffer_types.clear();
  ASSERT_TRUE(qrl_agent_test::parse_record(
      qrl_agent::json_line(r).substr(0, qrl_agent::json_line(r).size() - 1),
      &back));
  EXPECT_FALSE(back.pac_parses);
  EXPECT_TRUE(back.buffer_types.empty());

  const std::string text = qrl_agent::text_line(r);
  EXPECT_NE(text.find("does not parse"), std::string::npos) << text;
  EXPECT_NE(text.find("2038-01-19T03:14:07Z"), std::string::npos) << text;
}

// At most so many lines per interval; the rest are summed up in one line
// once the interval is over, by the next event or by flush.
TEST(LogLimiter, BoundsLinesAndSumsUpTheRest) {
  qrl_agent::LogLimiter limiter(3, 1000, "refused connections");
  testing::internal::CaptureStderr();
  for (int t = 0; t < 10; ++t) {
    limiter.log("refused " + std::to_string(t), t);
  }
  EXPECT_EQ(limiter.flush(500), 1000) << "the summary is due at the end";
  EXPECT_EQ(limiter.flush(1000), -1) << "written, nothing more due";
  limiter.log("refused 1500", 1500);
  EXPECT_FALSE(limiter.admit(1501) && limiter.admit(1502) &&
               limiter.admit(1503));
  limiter.log("refused 2600", 2600); // a new interval: the summary first
  EXPECT_EQ(limiter.flush(2601), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "qrl_standin_agent: refused 0\n"
            "qrl_standin_agent: refused 1\n"
            "qrl_standin_agent: refused 2\n"
            "qrl_standin_agent: 7 more refused connections not logged in the "
            "last 1 s\n"
            "qrl_standin_agent: refused 1500\n"
            "qrl_standin_agent: 1 more refused connections not logged in the "
            "last 1 s\n"
            "qrl_standin_agent: refused 2600\n");
}

} // namespace
