#include "pac_summary.h"

#include <openssl/evp.h>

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

// One UTF-16LE code unit sequence as UTF-8 (see LogonInfo); a lone
// surrogate becomes U+FFFD.
std::string utf8_of_utf16(const std::vector<uint16_t> &units) {
  std::string out;
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t c = units[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < units.size() &&
        units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10U) + (units[i + 1] - 0xDC00U);
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    const auto byte = [&](uint32_t v) { out += static_cast<char>(v); };
    if (c < 0x80) {
      byte(c);
    } else if (c < 0x800) {
      byte(0xC0U | (c >> 6U));
      byte(0x80U | (c & 0x3FU));
    } else if (c < 0x10000) {
      byte(0xE0U | (c >> 12U));
      byte(0x80U | ((c >> 6U) & 0x3FU));
      byte(0x80U | (c & 0x3FU));
    } else {
      byte(0xF0U | (c >> 18U));
      byte(0x80U | ((c >> 12U) & 0x3FU));
      byte(0x80U | ((c >> 6U) & 0x3FU));
      byte(0x80U | (c & 0x3FU));
    }
  }
  return out;
}

// A string's deferred referent: maximum count, offset, actual count, then
// the UTF-16 units.
std::optional<std::string> read_string(Reader &r) {
  r.align(4);
  const uint32_t max_count = r.u32();
  const uint32_t offset = r.u32();
  const uint32_t actual = r.u32();
  if (r.failed() || offset != 0 || actual > max_count || actual > r.left() / 2)
    return std::nullopt;
  std::vector<uint16_t> units(actual);
  for (uint16_t &u : units)
    u = r.u16();
  if (r.failed())
    return std::nullopt;
  return utf8_of_utf16(units);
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

// --- SHA-256, by libcrypto ---------------------------------------------------

std::string sha256_hex(const uint8_t *data, size_t size) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(data, size, digest.data(), &length, EVP_sha256(), nullptr) !=
      1)
    return "(none: libcrypto could not compute it)";
  std::string out;
  out.reserve(size_t{2} * length);
  for (unsigned int i = 0; i < length; ++i) {
    char buf[3];
    (void)std::snprintf(buf, sizeof buf, "%02x", digest.at(i));
    out += buf;
  }
  return out;
}

} // namespace qrl_check
