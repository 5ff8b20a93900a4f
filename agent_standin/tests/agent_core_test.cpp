// The agent's own pieces: the SHA-256 digest against the standard's test
// vectors, and the records it writes (valid JSON whatever the client name
// holds, and read back field for field).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_process.h"
#include "record.h"
#include "sha256.h"

namespace {

using qrl_agent::sha256_hex;

TEST(Sha256, StandardVectors) {
  struct Case {
    std::string message;
    const char *digest;
  };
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
    EXPECT_EQ(sha256_hex(c.message.data(), c.message.size()), c.digest);
  }
}

// Messages fed in pieces must give the one-shot digest, above all around
// the padding boundaries (55, 56, 64 bytes).
TEST(Sha256, PiecewiseEqualsOneShot) {
  std::string m;
  for (int i = 0; i < 300; ++i) {
    m.push_back(static_cast<char>(i * 7));
  }
  for (const size_t length : {55, 56, 57, 63, 64, 65, 119, 120, 128, 300}) {
    const std::string whole = sha256_hex(m.data(), length);
    for (const size_t cut : {size_t{1}, size_t{13}, size_t{55}, size_t{64}}) {
      if (cut >= length) {
        continue;
      }
      qrl_agent::Sha256 s;
      for (size_t at = 0; at < length; at += cut) {
        s.update(m.data() + at, std::min(cut, length - at));
      }
      const auto d = s.finish();
      std::string piecewise;
      for (const uint8_t b : d) {
        static constexpr char kHex[] = "0123456789abcdef";
        piecewise.push_back(kHex[b >> 4]);
        piecewise.push_back(kHex[b & 15]);
      }
      EXPECT_EQ(piecewise, whole) << "length " << length << " cut " << cut;
    }
  }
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
  r.peer_uid = 0;
  const std::string line = qrl_agent::json_line(r);
  ASSERT_EQ(line.back(), '\n');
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

} // namespace
