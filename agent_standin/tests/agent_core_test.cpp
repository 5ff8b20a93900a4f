// The agent's own pieces: the SHA-256 digest (both engines) against the
// standard's test vectors, the bounded queue between the reader and the
// recording threads, and the records it writes (valid JSON whatever the
// client name holds, and read back field for field).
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
#include "record.h"
#include "sha256.h"

namespace {

using qrl_agent::Sha256;
using qrl_agent::sha256_hex;
using qrl_agent::Sha256Engine;

// sha256_hex picks its engine itself, so a test that chooses one needs its own conversion of the
// bytes from finish.
std::string hex(const std::array<uint8_t, 32> &d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const uint8_t b : d) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// The engines this processor can run; the portable one always.
std::vector<Sha256Engine> engines() {
  std::vector<Sha256Engine> out = {Sha256Engine::Portable};
  if (qrl_agent::sha256_engine_available(Sha256Engine::X86Sha)) {
    out.push_back(Sha256Engine::X86Sha);
  } else {
    std::printf("[   NOTE   ] no SHA extensions here: only the portable "
                "SHA-256 is checked\n");
  }
  return out;
}

const char *engine_name(Sha256Engine e) {
  return e == Sha256Engine::Portable ? "portable" : "x86 SHA extensions";
}

TEST(Sha256, StandardVectors) {
  struct Case {
    std::string message;
    const char *digest;
  };
  // The lengths take different paths through the padding. 56 bytes leave no room for the length,
  // so a second block follows; 1000000 bytes are exactly 15625 blocks, so the padding fills a
  // block of its own.
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmn"
       "opjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message.substr(0, 20));
    // The default engine first, through the public helper, then each engine by name.
    EXPECT_EQ(sha256_hex(c.message.data(), c.message.size()), c.digest);
    for (const Sha256Engine e : engines()) {
      Sha256 s(e);
      s.update(c.message.data(), c.message.size());
      EXPECT_EQ(hex(s.finish()), c.digest) << engine_name(e);
    }
  }
}

// Messages fed in pieces must give the one-shot digest, above all around
// the padding boundaries (55, 56, 64 bytes).
TEST(Sha256, PiecewiseEqualsOneShot) {
  std::string m;
  for (int i = 0; i < 300; ++i) {
    // Since 7 is odd, the byte values repeat only after 256 steps, so neighbouring 64-byte blocks
    // differ and blocks taken in the wrong order would show.
    m.push_back(static_cast<char>(i * 7));
  }
  for (const Sha256Engine e : engines()) {
    SCOPED_TRACE(engine_name(e));
    for (const size_t length : {55, 56, 57, 63, 64, 65, 119, 120, 128, 300}) {
      // Comes from the default engine, so where the SHA extensions exist the portable pieces are
      // also compared with the fast engine's result.
      const std::string whole = sha256_hex(m.data(), length);
      // Pieces of 13 bytes fill a block in the middle of the fifth piece. Pieces of 130 send two
      // whole blocks directly and keep 2 bytes; the next piece adds 62 to those, sends one more
      // block and keeps 4.
      for (const size_t cut :
           {size_t{1}, size_t{13}, size_t{55}, size_t{64}, size_t{130}}) {
        if (cut >= length) {
          continue;
        }
        Sha256 s(e);
        for (size_t at = 0; at < length; at += cut) {
          s.update(m.data() + at, std::min(cut, length - at));
        }
        EXPECT_EQ(hex(s.finish()), whole)
            << "length " << length << " cut " << cut;
      }
    }
  }
}

// The fast engine against the portable one on every length up to a few
// blocks, and from unaligned starts.
TEST(Sha256, EnginesAgree) {
  if (!qrl_agent::sha256_engine_available(Sha256Engine::X86Sha)) {
    GTEST_SKIP() << "no SHA extensions on this processor";
  }
  // The 3 spare bytes let even the start at offset 3 reach a length of 1024, which is 16 full
  // blocks.
  std::vector<uint8_t> m(1024 + 3);
  for (size_t i = 0; i < m.size(); ++i) {
    // The i * 131 part alone would repeat every 256 bytes; the shifted part prevents that, so
    // bytes 0 and 256 are 0x00 and 0x20.
    m[i] = static_cast<uint8_t>((i * 131) ^ (i >> 3));
  }
  for (const size_t start : {size_t{0}, size_t{1}, size_t{3}}) {
    for (size_t length = 0; length + start <= m.size(); ++length) {
      Sha256 portable(Sha256Engine::Portable);
      Sha256 fast(Sha256Engine::X86Sha);
      portable.update(m.data() + start, length);
      fast.update(m.data() + start, length);
      // ASSERT ends the test at the first mismatch, where EXPECT could report thousands.
      ASSERT_EQ(hex(fast.finish()), hex(portable.finish()))
          << "start " << start << " length " << length;
    }
  }
}

// Sets just the client and the claimed frame_size. No frame is attached, so the byte bound can be
// tested without buffers of that size.
qrl_agent::PendingDelivery pending(const std::string &client, size_t size) {
  qrl_agent::PendingDelivery d;
  d.client = client;
  d.frame_size = size;
  return d;
}

// Reading an eventfd resets its counter, so a true result also consumes the wake-up, and the next
// call is false until the descriptor is written again. The descriptor must be non-blocking, or a
// read with nothing pending would hang the test.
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
  // The 400 bytes already queued and these 5000 exceed 1000.
  EXPECT_FALSE(q.try_push(big, wake)) << "over the byte bound";
  EXPECT_EQ(big.client, "big") << "a refused delivery is left as it was";
  EXPECT_TRUE(q.try_push(b, wake));
  EXPECT_FALSE(q.try_push(c, wake)) << "over the item bound";
  EXPECT_FALSE(readable(wake)) << "no room has freed yet";

  qrl_agent::PendingDelivery out;
  uint64_t ticket = 99;
  ASSERT_TRUE(q.pop(&out, &ticket));
  EXPECT_EQ(out.client, "a");
  EXPECT_EQ(ticket, 0U);
  EXPECT_TRUE(readable(wake)) << "the refused are told that room freed";
  ASSERT_TRUE(q.pop(&out, &ticket));
  EXPECT_EQ(out.client, "b");
  EXPECT_EQ(ticket, 1U);
  EXPECT_FALSE(readable(wake)) << "nobody was refused since";

  // Larger than the byte bound, it is still taken when nothing else waits,
  // and alone.
  EXPECT_TRUE(q.try_push(big, -1));
  // One item is below the bound of two, so it is the bytes that refuse c here.
  EXPECT_FALSE(q.try_push(c, -1));
  ASSERT_TRUE(q.pop(&out, &ticket));
  EXPECT_EQ(out.client, "big");
  EXPECT_EQ(ticket, 2U);

  // Closing lets the recorder drain what is there, then stop.
  EXPECT_TRUE(q.try_push(c, -1));
  q.close();
  ASSERT_TRUE(q.pop(&out, &ticket));
  EXPECT_EQ(out.client, "c");
  EXPECT_EQ(ticket, 3U);
  // A closed and empty queue makes pop return false, which is what ends the loop in Recorder::run.
  EXPECT_FALSE(q.pop(&out, &ticket));
  close(wake);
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
  // Gives the thread time to reach push_wait. If it is slower than this, the check below still
  // passes, so a loaded machine causes no false failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(pushed.load()) << "pushed into a full queue";
  qrl_agent::PendingDelivery out;
  uint64_t ticket = 0;
  ASSERT_TRUE(q.pop(&out, &ticket));
  EXPECT_EQ(out.client, "first");
  // Joined before the second pop, which shows that the room freed by the first pop was enough to
  // let push_wait return.
  pusher.join();
  ASSERT_TRUE(q.pop(&out, &ticket));
  EXPECT_EQ(out.client, "second");
}

TEST(Records, JsonStringEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"alice@R", R"("alice@R")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {std::string("tab\there\nnl\x01\x7f"),
       R"("tab\u0009here\u000anl\u0001\u007f")"},
      {"\xc3\xa9t\xc3\xa9@R", "\"\xc3\xa9t\xc3\xa9@R\""}, // valid UTF-8 kept
      {"\xf0\x9f\x94\x91", "\"\xf0\x9f\x94\x91\""},
      {"\xff", R"("\u00ff")"},                     // not UTF-8: byte escaped
      {"\xc3", R"("\u00c3")"},                     // cut sequence
      {"\xc0\xaf", R"("\u00c0\u00af")"},           // overlong
      {"\xed\xa0\x80", R"("\u00ed\u00a0\u0080")"}, // surrogate
  };
  for (const Case &c : cases) {
    EXPECT_EQ(qrl_agent::json_string(c.in), c.out);
  }
}

// The time is in milliseconds and the flag selects whether they are printed. The negative case
// falls one second before the epoch, and the last one is widened to 64 bits before the
// multiplication, which would overflow an int.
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
  // Holds a quote, a backslash, a control character and a byte that is not valid UTF-8, so each
  // kind of escape has to survive the round trip.
  r.client = "odd \"name\"\\\x01\xff@R";
  r.authtime = -5;
  r.endtime = INT32_MAX;
  r.pac_size = 144;
  r.pac_parses = true;
  r.buffer_types = {10, 16, 6, 7};
  r.sha256 = sha256_hex("x", 1);
  r.peer_pid = 1234;
  r.peer_uid = 0;
  const std::string line = qrl_agent::json_line(r);
  ASSERT_EQ(line.back(), '\n');
  // The only newline is the last character, which read_records depends on to split the file into
  // records. It is cut off before parsing, because the parser accepts nothing after the closing
  // brace.
  ASSERT_EQ(line.find('\n'), line.size() - 1);
  qrl_agent_test::Record back;
  ASSERT_TRUE(
      qrl_agent_test::parse_record(line.substr(0, line.size() - 1), &back))
      << line;
  EXPECT_EQ(back.seq, 42U);
  EXPECT_EQ(back.time, "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(back.client, r.client);
  EXPECT_EQ(back.authtime, -5);
  EXPECT_EQ(back.endtime, INT32_MAX);
  EXPECT_EQ(back.pac_size, 144U);
  EXPECT_TRUE(back.pac_parses);
  EXPECT_EQ(back.buffer_types, r.buffer_types);
  EXPECT_EQ(back.sha256, r.sha256);
  EXPECT_EQ(back.peer_pid, 1234);

  // back is reused on purpose of no reset: parse_record replaces the whole record, so the four
  // types from the first line must be gone after reading an empty array.
  r.pac_parses = false;
  r.buffer_types.clear();
  ASSERT_TRUE(qrl_agent_test::parse_record(
      qrl_agent::json_line(r).substr(0, qrl_agent::json_line(r).size() - 1),
      &back));
  EXPECT_FALSE(back.pac_parses);
  EXPECT_TRUE(back.buffer_types.empty());

  const std::string text = qrl_agent::text_line(r);
  EXPECT_NE(text.find("does not parse"), std::string::npos) << text;
  // The endtime is given in seconds, so INT32_MAX must appear in the text as this date.
  EXPECT_NE(text.find("2038-01-19T03:14:07Z"), std::string::npos) << text;
}

} // namespace
