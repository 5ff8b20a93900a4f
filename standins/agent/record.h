// What the stand-in agent writes for each delivery: one JSON line in the
// records file and one readable line on its output.
#ifndef QRL_AGENT_RECORD_H
#define QRL_AGENT_RECORD_H

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qrl_agent {

struct DeliveryRecord {
  uint64_t seq = 0;     // 1 for the first delivery this agent recorded
  int64_t time_ms = 0;  // when the agent received it, ms since the epoch
  std::string client;   // the client principal as the library sent it
  int32_t authtime = 0; // seconds since the epoch
  int32_t endtime = 0;
  uint32_t pac_size = 0;
  bool pac_parses = false;            // krb5_pac_parse accepted the bytes
  std::vector<uint32_t> buffer_types; // krb5_pac_get_types, in PAC order
  std::string sha256;                 // lower-case hex digest of the PAC bytes
  pid_t peer_pid = 0;                 // the sending process (SO_PEERCRED)
  uid_t peer_uid = 0;
  // With --pac-dir: whether the copy DIR/<seq>.pac was written. Without:
  // none, and the record has no such field.
  std::optional<bool> pac_saved;
};

// s as a JSON string literal, quotes included, in ASCII: characters from
// U+007F up and control characters are escaped (\uXXXX, or \n and the
// like), and bytes that are not valid UTF-8 are written as \u00XX of the
// byte, so the line is always valid JSON and a reader gets such a byte back
// as the character U+00XX.
std::string json_string(std::string_view s);

// "2024-05-01T12:00:00Z" (with ".mmm" before the Z when with_ms).
std::string utc_time(int64_t ms, bool with_ms);

// The record as one JSON object on one line, ending in '\n'.
std::string json_line(const DeliveryRecord &r);

// The record for people, ending in '\n'.
std::string text_line(const DeliveryRecord &r);

} // namespace qrl_agent

#endif
