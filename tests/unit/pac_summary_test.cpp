// The check's reading of a PAC's logon information (tools/pac_summary.h):
// the fields it shows from a well-formed buffer, and an error, never a read
// out of bounds, for cut, inflated or scrambled ones; and its SHA-256.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "check_report.h"
#include "pac_summary.h"

namespace {

using Bytes = std::vector<uint8_t>;
using qrl_check::decode_logon_info;
using qrl_check::LogonInfo;

// A KERB_VALIDATION_INFO as the NDR type serialization writes it, with the
// pieces a test may change.
struct Logon {
  // encode() writes the name twice: its byte length goes into the fixed part (10 for "alice") and
  // its characters go into the part behind it.
  std::u16string account = u"alice";
  std::u16string domain = u"SAMBA";
  uint32_t user_rid = 1105;
  uint32_t primary_group = 513;
  std::vector<uint32_t> groups = {513, 1106, 1107};
  // Kept apart from groups.size(), so that a test can let the count in the fixed part disagree
  // with the list that follows. sid_count_byte and domain_sid are split in the same way.
  uint32_t group_count = 3;
  // When false, encode() writes a null list pointer and leaves out the list itself, while
  // group_count still goes out as it stands.
  bool group_list = true;
  std::vector<uint32_t> domain_sid = {21, 1, 2, 3}; // sub-authorities
  uint8_t sid_count_byte = 4;
  // Only this number is encoded. The pointer beside it stays null and no SIDs follow, and decoding
  // must still succeed and report the count.
  uint32_t extra_sids = 2;
  uint32_t resource_groups = 0;
};

// Appends little-endian values to a growing buffer. Nothing is aligned implicitly, so callers must
// use align4() wherever NDR wants a 4-byte boundary.
class Writer {
public:
  Bytes bytes;
  void u8(uint8_t v) { bytes.push_back(v); }
  void u16(uint16_t v) {
    u8(static_cast<uint8_t>(v));
    u8(static_cast<uint8_t>(v >> 8U));
  }
  void u32(uint32_t v) {
    u16(static_cast<uint16_t>(v));
    u16(static_cast<uint16_t>(v >> 16U));
  }
  void align4() {
    while (bytes.size() % 4 != 0)
      u8(0);
  }
  void zeros(size_t n) { bytes.insert(bytes.end(), n, 0); }
  // The header gives Length and MaximumLength in bytes, so "alice" is 10 and 10. The pointer only
  // has to be non-zero to announce that a body follows later.
  void string_header(const std::u16string &s, uint32_t pointer) {
    u16(static_cast<uint16_t>(s.size() * 2));
    u16(static_cast<uint16_t>(s.size() * 2));
    u32(pointer);
  }
  // The body counts in characters, not bytes: maximum count, offset 0 and actual count, then the
  // UTF-16 units. An odd number of characters ends off a 4-byte boundary, and the next body or
  // list starts by padding.
  void string_body(const std::u16string &s) {
    align4();
    u32(static_cast<uint32_t>(s.size()));
    u32(0);
    u32(static_cast<uint32_t>(s.size()));
    for (const char16_t c : s)
      u16(static_cast<uint16_t>(c));
  }
};

// Writes the fixed part first and then the pointed-to data in the order of its pointers, which is
// how NDR lays out deferred data. Moving one body without its pointer would make the decoder read
// the wrong item.
Bytes encode(const Logon &l) {
  Writer w;
  w.u8(1);
  w.u8(0x10);
  w.u16(8);
  w.u32(0xcccccccc);
  w.u32(0); // object length, patched below
  w.u32(0);
  w.u32(0x00020000); // the top-level pointer
  w.zeros(48);       // six FILETIMEs
  const std::u16string empty;
  w.string_header(l.account, 0x00020004);
  // These five empty strings still carry non-null pointers, so each needs a body of its own
  // further down, 12 bytes of zero counts.
  for (int i = 0; i < 5; ++i)
    w.string_header(empty, 0x00020008 + (4 * i));
  w.u16(0); // LogonCount
  w.u16(0); // BadPasswordCount
  w.u32(l.user_rid);
  w.u32(l.primary_group);
  w.u32(l.group_count);
  w.u32(l.group_list ? 0x0002001c : 0);
  w.u32(0);                              // UserFlags
  w.zeros(16);                           // UserSessionKey
  w.string_header(empty, 0x00020020);    // LogonServer
  w.string_header(l.domain, 0x00020024); // LogonDomainName
  w.u32(0x00020028);                     // LogonDomainId
  w.zeros(8 + 4 + 4 + 8 + 8 + 4 + 4);    // .. Reserved3
  w.u32(l.extra_sids);
  w.u32(0); // ExtraSids (not followed by the check)
  w.u32(0); // ResourceGroupDomainSid
  w.u32(l.resource_groups);
  w.u32(0); // ResourceGroupIds
  // 20 is the 16 bytes of the two serialization headers plus the top-level pointer; 216 is the
  // fixed part of the structure. A field added or dropped above shows up here and not as an
  // obscure decoding error.
  EXPECT_EQ(w.bytes.size(), 20U + 216U);

  w.string_body(l.account);
  for (int i = 0; i < 5; ++i)
    w.string_body(empty);
  if (l.group_list) {
    w.align4();
    // The list repeats its own length, taken from the real vector. With group_count changed to 4
    // the two numbers differ, which the decoder must refuse.
    w.u32(static_cast<uint32_t>(l.groups.size()));
    for (const uint32_t rid : l.groups) {
      w.u32(rid);
      w.u32(7);
    }
  }
  w.string_body(empty);
  w.string_body(l.domain);
  w.align4();
  w.u32(static_cast<uint32_t>(l.domain_sid.size()));
  w.u8(1);
  w.u8(l.sid_count_byte);
  // The identifier authority is six bytes, big-endian unlike the rest, so this is 5 and prints as
  // the second number of S-1-5-21-1-2-3.
  for (const uint8_t b : {0, 0, 0, 0, 0, 5})
    w.u8(b);
  for (const uint32_t s : l.domain_sid)
    w.u32(s);
  // The length covers what follows the first 16 bytes. The default Logon encodes to 412 bytes, so
  // 396 (0x18c) is stored at offset 8 as 8c 01 00 00.
  const auto length = static_cast<uint32_t>(w.bytes.size() - 16);
  for (int i = 0; i < 4; ++i)
    w.bytes[8 + i] = static_cast<uint8_t>(length >> (8U * i));
  return w.bytes;
}

std::string decode(const Bytes &b, LogonInfo &info) {
  return decode_logon_info(b.data(), b.size(), info);
}

TEST(LogonInfo, WellFormedBufferGivesTheUserSidAndCounts) {
  LogonInfo info;
  // An empty string from the decoder means success; any other text is the error message.
  ASSERT_EQ(decode(encode(Logon{}), info), "");
  EXPECT_EQ(info.account_name, "alice");
  EXPECT_EQ(info.domain_name, "SAMBA");
  EXPECT_EQ(info.domain_sid, "S-1-5-21-1-2-3");
  EXPECT_EQ(info.user_sid, "S-1-5-21-1-2-3-1105");
  EXPECT_EQ(info.user_rid, 1105U);
  EXPECT_EQ(info.primary_group_rid, 513U);
  EXPECT_EQ(info.group_count, 3U);
  EXPECT_EQ(info.extra_sid_count, 2U);
  EXPECT_EQ(info.resource_group_count, 0U);
}

// The names as UTF-8, a lone surrogate as U+FFFD; the report escapes what
// a terminal would act on.
TEST(LogonInfo, NamesAreUtf8AndPrintedEscaped) {
  Logon l;
  l.account = u"\u00e9ve\x1b[2J\\x\U0001F600";
  l.account += static_cast<char16_t>(0xD800);
  LogonInfo info;
  ASSERT_EQ(decode(encode(l), info), "");
  EXPECT_EQ(info.account_name, "\u00e9ve\x1b[2J\\x\U0001F600\uFFFD");
  EXPECT_EQ(qrl_check::escaped(info.account_name),
            "\u00e9ve\\x1b[2J\\\\x\U0001F600\uFFFD");
}

TEST(LogonInfo, EveryCutShortBufferIsAnError) {
  const Bytes whole = encode(Logon{});
  // Runs over the prefixes of 0 to 411 bytes. The length field still states the full size in each
  // cut that contains it.
  for (size_t n = 0; n < whole.size(); ++n) {
    const Bytes cut(whole.begin(), whole.begin() + static_cast<long>(n));
    LogonInfo info;
    EXPECT_NE(decode(cut, info), "") << n << " bytes";
  }
}

// One damaged Logon: name becomes the test's suffix, so it must be unique and made of letters and
// digits; change is a plain function pointer, so its lambda cannot capture; says must occur in the
// error text.
struct Hostile {
  const char *name;
  void (*change)(Logon &);
  const char *says;
};

class LogonInfoHostile : public ::testing::TestWithParam<Hostile> {};

TEST_P(LogonInfoHostile, IsAnErrorThatSaysWhat) {
  Logon l;
  GetParam().change(l);
  LogonInfo info;
  const std::string error = decode(encode(l), info);
  EXPECT_NE(error.find(GetParam().says), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Buffers, LogonInfoHostile,
    ::testing::Values(
        Hostile{"HugeGroupCount", [](Logon &l) { l.group_count = 0xffffffff; },
                "group list"},
        Hostile{"CountAboveTheList", [](Logon &l) { l.group_count = 4; },
                "group list"},
        Hostile{"CountWithoutList", [](Logon &l) { l.group_list = false; },
                "no group list"},
        Hostile{"TooManySubAuthorities",
                [](Logon &l) {
                  // A SID holds at most 15 sub-authorities. Both counts are set to 16 so that they
                  // agree and only the upper limit can cause the error.
                  l.domain_sid.assign(16, 7);
                  l.sid_count_byte = 16;
                },
                "domain SID"},
        Hostile{"SubAuthorityCountsDisagree",
                [](Logon &l) { l.sid_count_byte = 3; }, "domain SID"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(LogonInfo, ScrambledBytesNeverReadOutside) {
  const Bytes whole = encode(Logon{});
  // The same bytes on every run.
  // NOLINTNEXTLINE(cert-msc32-c,cert-msc51-cpp)
  std::mt19937 random(4711);
  for (int round = 0; round < 20000; ++round) {
    Bytes b = whole;
    // Overwrites 1 to 8 bytes. A position may be hit twice or get its old value back, so a round
    // can leave a valid buffer, which is why the result is not checked.
    const int flips = 1 + static_cast<int>(random() % 8);
    for (int i = 0; i < flips; ++i)
      b[random() % b.size()] = static_cast<uint8_t>(random());
    LogonInfo info;
    (void)decode(b, info); // under the sanitizers, any stray read fails
  }
}

TEST(LogonInfo, NotATypeSerializationIsAnError) {
  Bytes b = encode(Logon{});
  // encode() put 0x10 here for little-endian. The rest stays valid, so the error has to come from
  // the header check.
  b[1] = 0x00; // big-endian
  LogonInfo info;
  EXPECT_NE(decode(b, info).find("header"), std::string::npos);
}

TEST(Sha256, KnownDigests) {
  const auto digest = [](const std::string &s) {
    return qrl_check::sha256_hex(reinterpret_cast<const uint8_t *>(s.data()),
                                 s.size());
  };
  EXPECT_EQ(digest(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digest("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 56 bytes: with the 0x80 byte and the 8-byte length this makes 65, one more than a block, so
  // the padding spills into a second block.
  EXPECT_EQ(digest("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // One million bytes are exactly 15625 blocks of 64, so the padding forms a block of its own.
  EXPECT_EQ(digest(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

} // namespace
