/*
 * Turns the raw bytes of a PAC into what the login check prints: decoded logon information, a
 * label for a buffer type, and a SHA-256 digest. The decoder first reads the fixed part by
 * absolute offset, then walks the variable-length data behind it with the same Reader. That data
 * carries no offsets of its own, so each helper starts where the previous one stopped, and they
 * must run in pointer order, even for values nobody keeps. A failed read is remembered in the
 * Reader, which lets several reads share one check. The digest code shares nothing with the
 * decoder.
 */
#include "pac_summary.h"

#include <array>
#include <cstdio>
#include <map>
#include <optional>
#include <vector>

namespace qrl_check {
namespace {

// A bounds-checked little-endian reader over the buffer. A read past the end
// sets failed and yields zeros; callers check failed() before using what
// they read.
class Reader {
public:
  // Keeps the pointer without copying, so the buffer must outlive the Reader.
  Reader(const uint8_t *data, size_t size) : data_(data), size_(size) {}

  bool failed() const { return failed_; }
  size_t offset() const { return at_; }
  // at_ never passes size_, so the subtraction cannot wrap. Returning 0 after a failure makes it
  // sticky: later byte reads fail too, and a seek does not clear it.
  size_t left() const { return failed_ ? 0 : size_ - at_; }

  void seek(size_t at) {
    // Seeking exactly to the end is allowed; the next read there fails.
    if (at > size_)
      failed_ = true;
    else
      at_ = at;
  }
  void skip(size_t n) {
    // Comparing n with what is left, rather than adding it to at_, avoids an overflow with a huge
    // n.
    if (n > left())
      failed_ = true;
    else
      at_ += n;
  }
  // NDR aligns each primitive to its size, counted from the start of the
  // serialized data (the buffer's start).
  void align(size_t n) {
    // With n = 4, offset 254 has remainder 2, so 2 bytes are skipped to reach 256.
    const size_t rem = at_ % n;
    if (rem != 0)
      skip(n - rem);
  }
  uint8_t u8() {
    if (left() < 1) {
      failed_ = true;
      return 0;
    }
    return data_[at_++];
  }
  uint16_t u16() {
    // Separate statements fix the order of the two reads; inside one expression it would be
    // unspecified. Bytes 34 12 give 0x1234. If the end falls between them, the result is half
    // real, hence the need for failed().
    const uint16_t lo = u8();
    const uint16_t hi = u8();
    return static_cast<uint16_t>(lo | (hi << 8U));
  }
  uint32_t u32() {
    const uint32_t lo = u16();
    const uint32_t hi = u16();
    return lo | (hi << 16U);
  }

private:
  const uint8_t *data_;
  size_t size_;
  size_t at_ = 0;
  bool failed_ = false;
};

// KERB_VALIDATION_INFO's fixed part, as offsets from its start: the
// pointers and counts the check follows (MS-PAC 2.5). Times are FILETIMEs
// (two 32-bit words, so 4-byte aligned), strings RPC_UNICODE_STRINGs
// (length, maximum length, pointer: 8 bytes).
constexpr size_t kEffectiveName = 48;
// Six 8-byte entries, at offsets 48 to 88 of the record.
constexpr size_t kStringCount = 6; // EffectiveName .. HomeDirectoryDrive
constexpr size_t kUserId = 100;
constexpr size_t kPrimaryGroupId = 104;
constexpr size_t kGroupCount = 108;
constexpr size_t kGroupIds = 112;
constexpr size_t kLogonServer = 136;
constexpr size_t kLogonDomainName = 144;
constexpr size_t kLogonDomainId = 152;
constexpr size_t kSidCount = 196;
constexpr size_t kExtraSids = 200;
constexpr size_t kResourceGroupDomainSid = 204;
constexpr size_t kResourceGroupCount = 208;
constexpr size_t kResourceGroupIds = 212;
// The last field read, at 212, ends here; the deferred data begins right after it.
constexpr size_t kFixedSize = 216;

// The type serialization's headers (MS-RPCE 2.2.6): common (version 1,
// little-endian 0x10, length 8, filler), private (object length, filler),
// then the top-level pointer's referent id.
constexpr size_t kHeaderSize = 16;
// 16 + 4 = 20, so the user RID at record offset 100 sits at buffer offset 120.
constexpr size_t kStructStart = kHeaderSize + 4;

// A SID has at most 15 sub-authorities.
constexpr uint8_t kMaxSubAuthorities = 15;

// Four digits is a minimum, not a limit: 9 gives 0009, while 0x1F600 gives 1F600.
std::string hex_u32(uint32_t v) {
  char buf[16];
  (void)std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(v));
  return buf;
}

// One UTF-16LE code unit sequence as printable ASCII (see LogonInfo).
std::string printable_utf16(const std::vector<uint16_t> &units) {
  std::string out;
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t c = units[i];
    // A high surrogate followed by a low one forms one character: D83D DE00 gives 0x10000 + 0xF400
    // + 0x200 = 0x1F600. An unpaired surrogate stays as it is and is escaped below.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < units.size() &&
        units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10U) + (units[i + 1] - 0xDC00U);
      ++i;
    }
    if (c == '\\')
      out += "\\\\";
    else if (c >= 0x20 && c < 0x7F)
      out += static_cast<char>(c);
    else
      out += "\\u{" + hex_u32(c) + "}";
  }
  return out;
}

// A string's deferred referent: maximum count, offset, actual count, then
// the UTF-16 units.
std::optional<std::string> read_string(Reader &r) {
  // A string with an odd number of units ends off a 4-byte boundary: one starting at 236 with 3
  // units ends at 254, so the next begins at 256.
  r.align(4);
  const uint32_t max_count = r.u32();
  const uint32_t offset = r.u32();
  const uint32_t actual = r.u32();
  // This must precede the allocation: it limits actual to the units the buffer can still hold.
  // Dividing left() avoids overflow from doubling actual. A count of 0 passes and yields an empty
  // string, not an error.
  if (r.failed() || offset != 0 || actual > max_count || actual > r.left() / 2)
    return std::nullopt;
  std::vector<uint16_t> units(actual);
  for (uint16_t &u : units)
    u = r.u16();
  if (r.failed())
    return std::nullopt;
  return printable_utf16(units);
}

// A SID's referent (conformant: the sub-authority count comes first).
std::optional<std::string> read_sid(Reader &r) {
  r.align(4);
  const uint32_t max_count = r.u32();
  const uint8_t revision = r.u8();
  const uint8_t count = r.u8();
  uint64_t authority = 0;
  for (int i = 0; i < 6; ++i) // big-endian, 48 bits
    authority = (authority << 8U) | r.u8();
  // The count appears twice, as the array size and inside the SID, and both must agree. Checking
  // here also limits the loop below to 15 rounds.
  if (r.failed() || revision != 1 || count > kMaxSubAuthorities ||
      max_count != count)
    return std::nullopt;
  std::string sid = "S-1-" + std::to_string(authority);
  for (uint8_t i = 0; i < count; ++i)
    sid += "-" + std::to_string(r.u32());
  if (r.failed())
    return std::nullopt;
  return sid;
}

// Skips an array of `count` GROUP_MEMBERSHIPs (RID, attributes) whose
// conformant size comes first; false when it does not fit or disagrees.
bool skip_group_array(Reader &r, uint32_t count) {
  r.align(4);
  const uint32_t max_count = r.u32();
  // Each entry takes 8 bytes, so 3 groups need 24 after the size word. A count of 0 consumes the
  // size word alone.
  if (r.failed() || max_count != count || count > r.left() / 8)
    return false;
  r.skip(static_cast<size_t>(count) * 8);
  return !r.failed();
}

} // namespace

std::string decode_logon_info(const uint8_t *data, size_t size,
                              LogonInfo &info) {
  // Clears results of an earlier call. On an error return, fields decoded before the fault stay
  // set, so info is complete only when the returned text is empty.
  info = LogonInfo{};
  // The minimum is 20 + 216 = 236 bytes.
  if (size < kStructStart + kFixedSize)
    return "logon information of " + std::to_string(size) +
           " bytes is too short for its fixed part";
  Reader r(data, size);
  const uint8_t version = r.u8();
  const uint8_t endianness = r.u8();
  const uint16_t header_length = r.u16();
  if (version != 1 || endianness != 0x10 || header_length != 8)
    return "logon information does not start with a little-endian NDR type "
           "serialization header (version 1)";
  r.seek(kHeaderSize);
  // Only null matters here; the value of a non-null referent id is not used.
  if (r.u32() == 0)
    return "logon information holds a null pointer where the logon record "
           "should be";

  // Seeks on each call, so fields can be read in whatever order, but it moves the shared position:
  // these calls must finish before the deferred data is walked.
  const auto field = [&](size_t offset) {
    r.seek(kStructStart + offset);
    return r.u32();
  };
  // Steps over the two 16-bit lengths to the pointer.
  const auto string_pointer = [&](size_t offset) { return field(offset + 4); };
  info.user_rid = field(kUserId);
  info.primary_group_rid = field(kPrimaryGroupId);
  info.group_count = field(kGroupCount);
  const uint32_t group_ids = field(kGroupIds);
  const uint32_t domain_id = field(kLogonDomainId);
  info.extra_sid_count = field(kSidCount);
  info.resource_group_count = field(kResourceGroupCount);
  // Pointers before the domain SID whose referents come first, in order.
  std::array<uint32_t, kStringCount> strings{};
  for (size_t i = 0; i < kStringCount; ++i)
    strings.at(i) = string_pointer(kEffectiveName + (8 * i));
  const uint32_t logon_server = string_pointer(kLogonServer);
  const uint32_t domain_name = string_pointer(kLogonDomainName);
  (void)field(kExtraSids);
  (void)field(kResourceGroupDomainSid);
  (void)field(kResourceGroupIds);
  if (r.failed())
    return "logon information is cut short in its fixed part";
  if (group_ids == 0 && info.group_count != 0)
    return "logon information counts " + std::to_string(info.group_count) +
           " groups but holds no group list";

  // The deferred referents follow the fixed part in the order of their
  // pointers.
  r.seek(kStructStart + kFixedSize);
  // A null pointer has no data behind it and must not advance the reader. The others must be read
  // even though only the first is kept, or everything after them would be misplaced.
  for (size_t i = 0; i < kStringCount; ++i) {
    if (strings.at(i) == 0)
      continue;
    const std::optional<std::string> text = read_string(r);
    if (!text)
      return "logon information holds a malformed name (string " +
             std::to_string(i + 1) + ")";
    if (i == 0)
      info.account_name = *text;
  }
  // The group list comes here because its pointer, at 112, lies between the six names and the
  // logon server at 136.
  if (group_ids != 0 && !skip_group_array(r, info.group_count))
    return "logon information's group list does not hold the " +
           std::to_string(info.group_count) + " groups it counts";
  // Read only to move past it.
  if (logon_server != 0 && !read_string(r))
    return "logon information holds a malformed logon server name";
  if (domain_name != 0) {
    const std::optional<std::string> text = read_string(r);
    if (!text)
      return "logon information holds a malformed domain name";
    info.domain_name = *text;
  }
  if (domain_id == 0)
    return "logon information holds no domain SID";
  // Decoding stops after this SID; for the extra SIDs and resource groups, just the counts from
  // the fixed part are reported.
  const std::optional<std::string> sid = read_sid(r);
  if (!sid)
    return "logon information holds a malformed domain SID";
  info.domain_sid = *sid;
  // Domain S-1-5-21-1-2-3 with RID 1105 gives S-1-5-21-1-2-3-1105.
  info.user_sid = *sid + "-" + std::to_string(info.user_rid);
  return "";
}

std::string pac_buffer_name(uint32_t type) {
  static const std::map<uint32_t, std::string> names = {
      {1, "logon info"},     {2, "credentials"},      {6, "server checksum"},
      {7, "KDC checksum"},   {10, "client info"},     {11, "delegation info"},
      {12, "UPN/DNS info"},  {13, "client claims"},   {14, "device info"},
      {15, "device claims"}, {16, "ticket checksum"}, {17, "attributes"},
      {18, "requester SID"}, {19, "full checksum"}};
  const auto it = names.find(type);
  // The number is printed even for a type the table lacks.
  return std::to_string(type) + " " +
         (it == names.end() ? std::string("(unknown)") : it->second);
}

// --- SHA-256 (FIPS 180-4)
// ------------------------------------------------------ Small and
// self-contained, so that the check links nothing but libkrb5.

namespace {

constexpr std::array<uint32_t, 64> kRound = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1,
    0x923f82a4, 0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3,
    0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786,
    0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147,
    0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13,
    0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a,
    0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208,
    0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must be 1 to 31, since 0 would shift by 32, which is undefined. The callers use 2 to 25.
constexpr uint32_t rotr(uint32_t x, unsigned n) {
  return (x >> n) | (x << (32U - n));
}

// Reads exactly 64 bytes and folds them into h, so blocks must be passed in message order.
void sha256_block(std::array<uint32_t, 8> &h, const uint8_t *block) {
  std::array<uint32_t, 64> w{};
  for (size_t i = 0; i < 16; ++i)
    w.at(i) = (static_cast<uint32_t>(block[4 * i]) << 24U) |
              (static_cast<uint32_t>(block[(4 * i) + 1]) << 16U) |
              (static_cast<uint32_t>(block[(4 * i) + 2]) << 8U) |
              static_cast<uint32_t>(block[(4 * i) + 3]);
  for (size_t i = 16; i < 64; ++i) {
    const uint32_t s0 =
        rotr(w.at(i - 15), 7) ^ rotr(w.at(i - 15), 18) ^ (w.at(i - 15) >> 3U);
    const uint32_t s1 =
        rotr(w.at(i - 2), 17) ^ rotr(w.at(i - 2), 19) ^ (w.at(i - 2) >> 10U);
    w.at(i) = w.at(i - 16) + s0 + w.at(i - 7) + s1;
  }
  // Works on a copy because the old h is added back at the end.
  std::array<uint32_t, 8> v = h;
  for (size_t i = 0; i < 64; ++i) {
    const uint32_t s1 = rotr(v[4], 6) ^ rotr(v[4], 11) ^ rotr(v[4], 25);
    const uint32_t ch = (v[4] & v[5]) ^ (~v[4] & v[6]);
    const uint32_t t1 = v[7] + s1 + ch + kRound.at(i) + w.at(i);
    const uint32_t s0 = rotr(v[0], 2) ^ rotr(v[0], 13) ^ rotr(v[0], 22);
    const uint32_t maj = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
    const uint32_t t2 = s0 + maj;
    // Shifting from the last word down keeps each value until it has been copied; t1 and t2 must
    // be computed before this.
    v[7] = v[6];
    v[6] = v[5];
    v[5] = v[4];
    v[4] = v[3] + t1;
    v[3] = v[2];
    v[2] = v[1];
    v[1] = v[0];
    v[0] = t1 + t2;
  }
  for (size_t i = 0; i < 8; ++i)
    h.at(i) += v.at(i);
}

} // namespace

std::string sha256_hex(const uint8_t *data, size_t size) {
  std::array<uint32_t, 8> h = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  size_t done = 0;
  // Leaves 0 to 63 bytes. With size 0 the data is never read, and the padding alone is hashed.
  for (; size - done >= 64; done += 64)
    sha256_block(h, data + done);
  // The last bytes, the 0x80 marker, zeros and the length in bits.
  std::array<uint8_t, 128> tail{};
  const size_t rest = size - done;
  for (size_t i = 0; i < rest; ++i)
    tail.at(i) = data[done + i];
  tail.at(rest) = 0x80;
  // The marker and length need 9 bytes: a rest of 55 fills one block exactly, 56 needs two.
  const size_t tail_size = rest + 1 + 8 <= 64 ? 64 : 128;
  const uint64_t bits = static_cast<uint64_t>(size) * 8;
  // Stored big-endian from the end backwards: for 3 bytes of input, the last byte is 24.
  for (size_t i = 0; i < 8; ++i)
    tail.at(tail_size - 1 - i) = static_cast<uint8_t>(bits >> (8 * i));
  for (size_t at = 0; at < tail_size; at += 64)
    sha256_block(h, tail.data() + at);
  std::string out;
  for (const uint32_t word : h) {
    // Eight digits and the terminator; zero padding keeps the digest at 64 characters.
    char buf[9];
    (void)std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(word));
    out += buf;
  }
  return out;
}

} // namespace qrl_check
