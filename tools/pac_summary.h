// What qrl-pac-check --login says about a PAC: its buffer types, the user's
// SID and the number of groups from the logon-information buffer (type 1),
// and the SHA-256 digest the agent records for each delivery.
//
// The PAC comes from a ticket the KDC issued and has been checked only as far
// as krb5_pac_parse checks it; the logon-information buffer's NDR bytes are
// read with every offset and count checked against the buffer's size, so
// that hostile bytes give an error text and never a read out of bounds.
#ifndef QRL_CHECK_PAC_SUMMARY_H
#define QRL_CHECK_PAC_SUMMARY_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace qrl_check {

// The fields of a logon-information buffer (KERB_VALIDATION_INFO) that the
// check shows. The names are UTF-8 as the PAC spells them (a lone
// surrogate as U+FFFD), for the report to print escaped like every other
// byte from outside.
struct LogonInfo {
  std::string account_name; // EffectiveName (see below)
  std::string domain_name;  // LogonDomainName (NetBIOS)
  std::string domain_sid;   // S-1-5-21-X-Y-Z; empty when the PAC has none
  std::string user_sid;     // domain SID + user RID
  uint32_t user_rid = 0;
  uint32_t primary_group_rid = 0;
  uint32_t group_count = 0;          // GroupIds, the groups of the domain
  uint32_t extra_sid_count = 0;      // ExtraSids
  uint32_t resource_group_count = 0; // ResourceGroupIds
};

// Decodes a logon-information buffer (the NDR type serialization, version 1,
// little-endian). Returns "" and fills info, or says what is wrong with the
// bytes.
std::string decode_logon_info(const uint8_t *data, size_t size,
                              LogonInfo &info);

// "1 logon info", "10 client info", ..., "99 (unknown)": a buffer type as
// the demo names it.
std::string pac_buffer_name(uint32_t type);

// Lower-case hex of the SHA-256 of data[0..size), as the agent records it.
std::string sha256_hex(const uint8_t *data, size_t size);

} // namespace qrl_check

#endif
