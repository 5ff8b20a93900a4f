// Encoding and decoding of the libkvex <-> agent frames (see kvex_wire.h).
#include "kvex_wire.h"

#include <cstring>

namespace kvex_wire {

// The switch has no default label, so a compiler that warns about unhandled enumerators can point
// at a newly added Error. A number outside the enum drops out of the switch to the last return.
const char *error_text(Error e) {
  switch (e) {
  case Error::Ok:
    return "well formed";
  case Error::Short:
    return "too few bytes for the frame";
  case Error::BadMagic:
    return "bad magic (not a kvex frame)";
  case Error::BadType:
    return "unknown frame type";
  case Error::BadReserved:
    return "reserved header field is not zero";
  case Error::TooLarge:
    return "frame larger than the limit";
  case Error::BadBodyLength:
    return "body length wrong for the frame type";
  case Error::BadNameLength:
    return "client name length is 0, too long, or runs past the body";
  case Error::BadName:
    return "client name contains a NUL byte";
  case Error::BadPacLength:
    return "PAC length does not match the body length";
  }
  return "unknown error";
}

// Bytes are picked out by shifts, so the result does not depend on the host's byte order. A
// DELIVERY with a 24-byte body gives 51 4B 56 58, 00 03, 00 00, 00 00 00 18.
void encode_header(uint8_t *out, FrameType type, uint32_t body_length) {
  put_u32(out, kMagic);
  const auto t = static_cast<uint16_t>(type);
  out[4] = static_cast<uint8_t>(t >> 8);
  out[5] = static_cast<uint8_t>(t);
  out[6] = 0;
  out[7] = 0;
  put_u32(out + 8, body_length);
}

// Writes to out only when it returns Ok; on an error the caller's Header keeps its earlier
// contents. max_body bounds DELIVERY alone, since the other types have a fixed size.
Error decode_header(const uint8_t *data, size_t size, uint32_t max_body,
                    Header *out) {
  if (size < kHeaderSize) {
    return Error::Short;
  }
  if (get_u32(data) != kMagic) {
    return Error::BadMagic;
  }
  // Kept as a plain number until a case label has matched it, so an unknown type is never stored
  // as a FrameType.
  const auto type = static_cast<uint16_t>((data[4] << 8) | data[5]);
  if (data[6] != 0 || data[7] != 0) {
    return Error::BadReserved;
  }
  const uint32_t length = get_u32(data + 8);
  size_t fixed = 0;
  switch (type) {
  case static_cast<uint16_t>(FrameType::Hello):
    fixed = kHelloBodySize;
    break;
  case static_cast<uint16_t>(FrameType::Welcome):
    fixed = 0;
    break;
  case static_cast<uint16_t>(FrameType::Ack):
    fixed = kAckBodySize;
    break;
  case static_cast<uint16_t>(FrameType::Refused):
    fixed = kRefusedBodySize;
    break;
  case static_cast<uint16_t>(FrameType::Delivery):
    if (length > max_body) {
      return Error::TooLarge;
    }
    if (length < kDeliveryFixedSize) {
      return Error::BadBodyLength;
    }
    out->type = FrameType::Delivery;
    out->body_length = length;
    return Error::Ok;
  default:
    return Error::BadType;
  }
  // For WELCOME fixed is 0, so one that announces even a single body byte fails here.
  if (length != fixed) {
    return Error::BadBodyLength;
  }
  out->type = static_cast<FrameType>(type);
  out->body_length = length;
  return Error::Ok;
}

// The casts keep the bit pattern: -1 travels as FF FF FF FF, and decode_hello casts it back to -1.
void encode_hello(uint8_t *out, int32_t protocol, int32_t channel) {
  encode_header(out, FrameType::Hello, kHelloBodySize);
  put_u32(out + kHeaderSize, static_cast<uint32_t>(protocol));
  put_u32(out + kHeaderSize + 4, static_cast<uint32_t>(channel));
}

void encode_ack(uint8_t *out, AckStatus status) {
  encode_header(out, FrameType::Ack, kAckBodySize);
  put_u32(out + kHeaderSize, static_cast<uint32_t>(status));
}

void encode_refused(uint8_t *out, RefuseReason reason) {
  encode_header(out, FrameType::Refused, kRefusedBodySize);
  put_u32(out + kHeaderSize, static_cast<uint32_t>(reason));
}

Error decode_hello(const uint8_t *body, size_t size, Hello *out) {
  if (size != kHelloBodySize) {
    return Error::BadBodyLength;
  }
  out->protocol = static_cast<int32_t>(get_u32(body));
  out->channel = static_cast<int32_t>(get_u32(body + 4));
  return Error::Ok;
}

// The status is handed back as a raw number, not checked against AckStatus, so the caller must
// cope with values the enum does not list.
Error decode_ack(const uint8_t *body, size_t size, uint32_t *status) {
  if (size != kAckBodySize) {
    return Error::BadBodyLength;
  }
  *status = get_u32(body);
  return Error::Ok;
}

Error decode_refused(const uint8_t *body, size_t size, uint32_t *reason) {
  if (size != kRefusedBodySize) {
    return Error::BadBodyLength;
  }
  *reason = get_u32(body);
  return Error::Ok;
}

// 0 can stand for failure because a valid body has at least 17 bytes. A 5-byte name with a
// 100-byte PAC gives 16 + 5 + 100 = 121.
uint32_t delivery_body_length(size_t name_length, size_t pac_length) {
  if (name_length == 0 || name_length > kMaxNameLength) {
    return 0;
  }
  // Subtracting from the maximum, rather than adding first, keeps the test itself from overflowing
  // where size_t is 32 bits. The name is at most 4096 bytes here, so the subtraction cannot wrap.
  const size_t limit = UINT32_MAX - kDeliveryFixedSize - name_length;
  if (pac_length > limit) {
    return 0;
  }
  return static_cast<uint32_t>(kDeliveryFixedSize + name_length + pac_length);
}

void encode_delivery_head(uint8_t *out, uint32_t body_length,
                          uint32_t name_length) {
  encode_header(out, FrameType::Delivery, body_length);
  put_u32(out + kHeaderSize, name_length);
}

void encode_delivery_mid(uint8_t *out, int32_t authtime, int32_t endtime,
                         uint32_t pac_length) {
  put_u32(out, static_cast<uint32_t>(authtime));
  put_u32(out + 4, static_cast<uint32_t>(endtime));
  put_u32(out + 8, pac_length);
}

// On success, client and pac point into body, so body must outlive out. On an error out is left
// untouched.
Error decode_delivery(const uint8_t *body, size_t size, Delivery *out) {
  if (size < kDeliveryFixedSize) {
    return Error::Short;
  }
  const uint32_t name_length = get_u32(body);
  // The name, the times and the PAC length must all fit in the body.
  if (name_length == 0 || name_length > kMaxNameLength ||
      name_length > size - kDeliveryFixedSize) {
    return Error::BadNameLength;
  }
  const uint8_t *name = body + 4;
  // Code that reads the name as a C string would stop at a NUL and see a shorter, different
  // client.
  if (std::memchr(name, 0, name_length) != nullptr) {
    return Error::BadName;
  }
  const uint8_t *mid = name + name_length;
  // The name check left at least 12 bytes after the name, so this read stays inside the body.
  const uint32_t pac_length = get_u32(mid + 8);
  // Equality rules out trailing bytes as well as a PAC cut short. With size 24 and a 5-byte name
  // the PAC length must be 3; an empty PAC passes when nothing follows.
  if (pac_length != size - kDeliveryFixedSize - name_length) {
    return Error::BadPacLength;
  }
  // The view has no terminating NUL: the high byte of authtime follows the name directly.
  out->client =
      std::string_view(reinterpret_cast<const char *>(name), name_length);
  out->authtime = static_cast<int32_t>(get_u32(mid));
  out->endtime = static_cast<int32_t>(get_u32(mid + 4));
  out->pac = mid + kDeliveryMidSize;
  out->pac_length = pac_length;
  return Error::Ok;
}

} // namespace kvex_wire
