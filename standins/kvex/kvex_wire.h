// The byte protocol between libkvex.so.0 and the directory agent, shared by
// the client library, the stand-in agent daemon and the fuzzers. Pure
// encoding and decoding: nothing here reads, writes, allocates or logs
// (except the std::vector helpers at the end, meant for tests and tools).
//
// Every frame is a 12-byte header followed by its body; all integers are
// big-endian.
//
//   header  0..3   magic 'Q' 'K' 'V' 'X' (0x514B5658)
//           4..5   type (unsigned 16-bit, FrameType)
//           6..7   reserved, must be 0
//           8..11  body length (unsigned 32-bit), bytes after the header
//
//   HELLO    client -> agent, body 8:  protocol (i32), channel (i32)
//   WELCOME  agent -> client, body 0:  the agent accepted the session
//   DELIVERY client -> agent, body 16 + N + P:
//              name length N (u32), N name bytes (no NUL),
//              authtime (i32), endtime (i32),
//              PAC length P (u32), P PAC bytes
//   ACK      agent -> client, body 4:  status (u32, AckStatus), one per
//            DELIVERY, in order, sent as soon as the delivery has been
//            received whole and checked (before it is recorded), and without
//            waiting: a client need not read it
//   REFUSED  agent -> client, body 4:  reason (u32, RefuseReason); sent in
//            place of the WELCOME to a peer the agent does not serve, or
//            has no connection slot for, which it then closes without
//            reading anything the peer sent
//
// Beside its socket PATH the agent listens on PATH + kRefusalSuffix, which
// every local user may reach while PATH lets in only the users the agent
// serves: a peer that PATH refuses (EACCES) connects there and is told
// REFUSED, so that the refusal is seen and logged while the kernel keeps
// such peers out of the agent's own listen queue.
//
// It also listens on PATH + kRootSuffix, which only root and the agent's
// own user can reach (owner-only, no ACL entries: the kernel refuses
// everyone else at connect), and which it serves ahead of PATH. The client
// library connects there first when it runs as root or as the agent's user,
// so that no other local user, allowed or not, can fill the listen queue
// that root's logins wait in; it uses PATH when that socket is absent (an
// agent from before it).
//
// And for each user it allows by name or number (--allow-user), on
// PATH + kUserSuffix + the uid in decimal, which only that user (and root,
// and the agent's user, who owns it) can reach: served in turn with the
// others, so that one allowed user's connects cannot fill the queue another
// one's logins wait in. The library connects there first when it exists
// for its effective uid, and falls back to PATH as from the root socket.
//
// A session is: HELLO, WELCOME, any number of DELIVERY frames (each
// answered by an ACK), then the client closes. The agent reads to the end
// of the stream, so a delivery written whole before the close is taken.
#ifndef QRL_KVEX_WIRE_H
#define QRL_KVEX_WIRE_H

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "agent_client"

namespace kvex_wire {

inline constexpr uint32_t kMagic = 0x514B5658; // "QKVX"
inline constexpr size_t kHeaderSize = 12;
inline constexpr size_t kHelloBodySize = 8;
inline constexpr size_t kAckBodySize = 4;
inline constexpr size_t kRefusedBodySize = 4;
// Fixed part of a delivery body: the two lengths and the two times.
inline constexpr size_t kDeliveryFixedSize = 16;
// Longest client name a delivery may carry.
inline constexpr uint32_t kMaxNameLength = 4096;
// Largest PAC that the default frame limit always admits.
inline constexpr uint32_t kDefaultMaxPac = 1U << 20;
// Default limit on a delivery body: a 1 MiB PAC with the longest name fits.
inline constexpr uint32_t kDefaultMaxBody =
    kDefaultMaxPac + kMaxNameLength + kDeliveryFixedSize;

// The session arguments of qrlSessionOpen, as agent_client names them.
inline constexpr int32_t kProtocol = QRL_KVEX_PROTOCOL;
inline constexpr int32_t kPacChannel = QRL_KVEX_PAC_CHANNEL;

enum class FrameType : uint16_t {
  Hello = 1,
  Welcome = 2,
  Delivery = 3,
  Ack = 4,
  Refused = 5,
};

enum class AckStatus : uint32_t {
  Recorded = 0,         // taken whole; it will be recorded, in order
  RecordedUnparsed = 1, // not sent by this agent (it acknowledges before
                        // parsing the PAC); kept as a valid status
};

enum class RefuseReason : uint32_t {
  NotAllowed = 1, // the peer's user and groups are not in the allow list
  Busy = 2,       // the peer's user holds its share of the connection slots
};

// The stand-in library's default session deadline (QRL_KVEX_TIMEOUT_MS), in
// ms: connect, hello and send together.
inline constexpr int kDefaultTimeoutMs = 250;
inline constexpr std::string_view kRefusalSuffix = ".refused";
inline constexpr std::string_view kRootSuffix = ".root";
inline constexpr std::string_view kUserSuffix = ".uid.";
// The longest name beside PATH: the user suffix and a 32-bit uid.
inline constexpr size_t kLongestSuffix = kUserSuffix.size() + 10;
static_assert(kLongestSuffix >= kRefusalSuffix.size() &&
              kLongestSuffix >= kRootSuffix.size());

enum class Error {
  Ok = 0,
  Short,         // fewer bytes than the header or fixed part needs
  BadMagic,      // header does not start with the magic
  BadType,       // unknown frame type
  BadReserved,   // reserved header field not zero
  TooLarge,      // body length above the limit
  BadBodyLength, // body length wrong for the frame type
  BadNameLength, // name length 0, above kMaxNameLength, or past the body
  BadName,       // name holds a NUL byte
  BadPacLength,  // PAC length does not match the rest of the body
};

// A short, lower-case description of e, for log lines.
const char *error_text(Error e);

struct Header {
  FrameType type = FrameType::Hello;
  uint32_t body_length = 0;
};

struct Hello {
  int32_t protocol = 0;
  int32_t channel = 0;
};

// Views into the decoded body; valid as long as the body is.
struct Delivery {
  std::string_view client;
  int32_t authtime = 0;
  int32_t endtime = 0;
  const uint8_t *pac = nullptr;
  uint32_t pac_length = 0;
};

inline void put_u32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline uint16_t get_u16(const uint8_t *p) {
  return static_cast<uint16_t>((uint32_t{p[0]} << 8) | uint32_t{p[1]});
}
inline uint32_t get_u32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
         (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Writes a header into out[0..kHeaderSize).
void encode_header(uint8_t *out, FrameType type, uint32_t body_length);

// Reads the header in data[0..size). Checks the magic, the type, the
// reserved field, the fixed body sizes of HELLO, WELCOME, ACK and REFUSED,
// and that a DELIVERY body is at least its fixed part and at most max_body
// bytes.
Error decode_header(const uint8_t *data, size_t size, uint32_t max_body,
                    Header *out);

// Writes a whole HELLO frame (kHeaderSize + kHelloBodySize bytes).
void encode_hello(uint8_t *out, int32_t protocol, int32_t channel);
// Writes a whole ACK frame (kHeaderSize + kAckBodySize bytes).
void encode_ack(uint8_t *out, AckStatus status);
// Writes a whole REFUSED frame (kHeaderSize + kRefusedBodySize bytes).
void encode_refused(uint8_t *out, RefuseReason reason);

Error decode_hello(const uint8_t *body, size_t size, Hello *out);
Error decode_ack(const uint8_t *body, size_t size, uint32_t *status);
Error decode_refused(const uint8_t *body, size_t size, uint32_t *reason);

// Body length of a delivery, or 0 when the name is empty or too long or the
// total does not fit the 32-bit length field.
uint32_t delivery_body_length(size_t name_length, size_t pac_length);

// The bytes before the name: the header and the name length.
inline constexpr size_t kDeliveryHeadSize = kHeaderSize + 4;
// The bytes between the name and the PAC: the times and the PAC length.
inline constexpr size_t kDeliveryMidSize = 12;

// Writes the pieces around the name and the PAC, so that a sender can pass
// name and PAC bytes straight from the caller's memory (scatter-gather).
// body_length must come from delivery_body_length.
void encode_delivery_head(uint8_t *out, uint32_t body_length,
                          uint32_t name_length);
void encode_delivery_mid(uint8_t *out, int32_t authtime, int32_t endtime,
                         uint32_t pac_length);

// Decodes a DELIVERY body of exactly size bytes: every length must agree
// with the body's size, the name must be 1..kMaxNameLength bytes, no NUL.
Error decode_delivery(const uint8_t *body, size_t size, Delivery *out);

// Whole frames as byte vectors, for tests, fuzzers and tools.
inline std::vector<uint8_t> hello_frame(int32_t protocol = kProtocol,
                                        int32_t channel = kPacChannel) {
  std::vector<uint8_t> f(kHeaderSize + kHelloBodySize);
  encode_hello(f.data(), protocol, channel);
  return f;
}

// The DELIVERY frame as a sender writes it. Refuses nothing: with an empty or
// over-long name the length field says what was given, so tests can build
// frames the agent must refuse.
inline std::vector<uint8_t> delivery_frame(std::string_view client,
                                           int32_t authtime, int32_t endtime,
                                           const std::vector<uint8_t> &pac) {
  const auto name_length = static_cast<uint32_t>(client.size());
  const auto pac_length = static_cast<uint32_t>(pac.size());
  const uint32_t body = kDeliveryFixedSize + name_length + pac_length;
  std::vector<uint8_t> f(kDeliveryHeadSize);
  encode_delivery_head(f.data(), body, name_length);
  f.insert(f.end(), client.begin(), client.end());
  const size_t mid = f.size();
  f.resize(mid + kDeliveryMidSize);
  encode_delivery_mid(f.data() + mid, authtime, endtime, pac_length);
  f.insert(f.end(), pac.begin(), pac.end());
  return f;
}

} // namespace kvex_wire

#endif
