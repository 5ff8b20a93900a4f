#include "connection.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <ctime>

namespace qrl_agent {

int64_t realtime_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

const char *frame_name(uint16_t type) {
  switch (type) {
  case static_cast<uint16_t>(kvex_wire::FrameType::Hello):
    return "hello";
  case static_cast<uint16_t>(kvex_wire::FrameType::Welcome):
    return "welcome";
  case static_cast<uint16_t>(kvex_wire::FrameType::Delivery):
    return "delivery";
  case static_cast<uint16_t>(kvex_wire::FrameType::Ack):
    return "ack";
  case static_cast<uint16_t>(kvex_wire::FrameType::Refused):
    return "refused";
  default:
    return "unknown";
  }
}

int timeout_until(int64_t deadline, int64_t now) {
  if (deadline < 0) {
    return -1;
  }
  // A deadline of 5000 at now 5200 gives 0, not -200, which could pass for no limit.
  return static_cast<int>(std::clamp<int64_t>(deadline - now, 0, INT_MAX));
}

std::string refusal(const std::string &who, kvex_wire::Error e,
                    const uint8_t *header, uint32_t max_body) {
  std::string message = who + ": refusing a frame: ";
  message += kvex_wire::error_text(e);
  // Only this case reads header, which must then hold at least 12 bytes.
  if (e == kvex_wire::Error::TooLarge) {
    message += " (body of " + std::to_string(kvex_wire::get_u32(header + 8)) +
               " bytes, limit " + std::to_string(max_body) + ")";
  }
  return message + "; closing the connection";
}

// A plain minimum would let -1 beat 700; here 700 wins, and two negatives stay negative.
int64_t sooner(int64_t a, int64_t b) {
  if (a < 0) {
    return b;
  }
  return b < 0 ? a : std::min(a, b);
}

} // namespace qrl_agent
