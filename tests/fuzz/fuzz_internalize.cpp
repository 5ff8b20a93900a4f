// Fuzzes internalize on arbitrary buffers. The buffer is read piece after
// piece into one record, which starts out empty or holding a PAC. Each read
// either takes a whole piece (cursor and count move by 4 + L and the record
// holds exactly those L bytes, in a copy of its own) or fails and changes
// nothing: not the record, not the earlier PAC, not the cursor or count.
// Every piece read is written back with externalize and must come out
// byte for byte; with one byte too little room externalize writes nothing.
#include <cstring>
#include <memory>

#include "fake_agent.h"
#include "fuzz_fixture.h"

using qrl_fuzz::Bytes;
using qrl_test::PacRequestContext;

namespace {

krb5_context ctx = nullptr;

uint32_t be32(const krb5_octet *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
         (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

Bytes held(const PacRequestContext *rec) {
  if (rec->pac.data == nullptr)
    return {};
  const auto *p = reinterpret_cast<const uint8_t *>(rec->pac.data);
  return {p, p + rec->pac.length};
}

void import(void *rc, size_t length) {
  Bytes bytes(length);
  for (size_t i = 0; i < length; ++i)
    bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  krb5_authdata element{KV5M_AUTHDATA, KRB5_AUTHDATA_WIN2K_PAC,
                        static_cast<unsigned int>(length), bytes.data()};
  krb5_authdata *list[] = {&element, nullptr};
  QRL_FUZZ_REQUIRE(authdata_client_0.import_authdata(
                       ctx, nullptr, nullptr, rc, list, FALSE, nullptr) == 0);
}

// Writes the record back and compares with the piece it was read from.
void check_written_back(void *rc, const krb5_octet *piece, size_t length,
                        bool also_short) {
  const auto &t = authdata_client_0;
  size_t total = 0;
  QRL_FUZZ_REQUIRE(t.size(ctx, nullptr, nullptr, rc, &total) == 0);
  QRL_FUZZ_REQUIRE(total == length);

  constexpr size_t kTail = 8;
  constexpr krb5_octet kUntouched = 0xa5;
  Bytes out(length + kTail, kUntouched);
  krb5_octet *cursor = out.data();
  size_t remain = length;
  QRL_FUZZ_REQUIRE(t.externalize(ctx, nullptr, nullptr, rc, &cursor, &remain) ==
                   0);
  QRL_FUZZ_REQUIRE(cursor == out.data() + length && remain == 0);
  QRL_FUZZ_REQUIRE(std::memcmp(out.data(), piece, length) == 0);
  for (size_t i = length; i < out.size(); ++i)
    QRL_FUZZ_REQUIRE(out[i] == kUntouched);

  if (!also_short)
    return;
  // One byte too few, in a block of exactly that size.
  const size_t room = length - 1;
  auto small = std::make_unique<krb5_octet[]>(room);
  std::memset(small.get(), kUntouched, room);
  cursor = small.get();
  remain = room;
  QRL_FUZZ_REQUIRE(t.externalize(ctx, nullptr, nullptr, rc, &cursor, &remain) !=
                   0);
  QRL_FUZZ_REQUIRE(cursor == small.get() && remain == room);
  for (size_t i = 0; i < room; ++i)
    QRL_FUZZ_REQUIRE(small[i] == kUntouched);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  setenv("KRB5_CONFIG", "/dev/null", 0);
  if (krb5_init_context(&ctx) != 0)
    qrl_fuzz::failed("krb5_init_context", __FILE__, __LINE__);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0)
    return 0;
  const uint8_t flags = data[0];
  const auto &t = authdata_client_0;

  void *rc = nullptr;
  QRL_FUZZ_REQUIRE(t.request_init(ctx, nullptr, nullptr, &rc) == 0);
  auto *rec = static_cast<PacRequestContext *>(rc);
  constexpr size_t kEarlier[] = {0, 3, 144, 4096};
  if (const size_t earlier = kEarlier[flags & 3]; earlier != 0)
    import(rc, earlier);

  // The buffer in a block of exactly its size, so that reading past it is
  // caught.
  const size_t n = size - 1;
  auto buffer = std::make_unique<krb5_octet[]>(n);
  if (n != 0)
    std::memcpy(buffer.get(), data + 1, n);
  const krb5_octet *const begin = buffer.get();

  krb5_octet *cursor = buffer.get();
  size_t remain = n;
  for (int piece = 0; piece < 64; ++piece) {
    const Bytes before = held(rec);
    const char *const before_data = rec->pac.data;
    krb5_octet *const at = cursor;
    const size_t had = remain;

    const krb5_error_code ret =
        t.internalize(ctx, nullptr, nullptr, rc, &cursor, &remain);

    const bool whole = had >= 4 && be32(at) <= had - 4;
    if (!whole) {
      QRL_FUZZ_REQUIRE(ret != 0);
      if (had < 4) {
        // Passed on from the unpacking call, unchanged.
        krb5_int32 word = 0;
        krb5_octet *probe = at;
        size_t probe_left = had;
        QRL_FUZZ_REQUIRE(ret ==
                         krb5_ser_unpack_int32(&word, &probe, &probe_left));
      }
      QRL_FUZZ_REQUIRE(cursor == at && remain == had);
      QRL_FUZZ_REQUIRE(rec->pac.data == before_data);
      QRL_FUZZ_REQUIRE(held(rec) == before);
      break;
    }

    const uint32_t length = be32(at);
    QRL_FUZZ_REQUIRE(ret == 0);
    QRL_FUZZ_REQUIRE(cursor == at + 4 + length && remain == had - 4 - length);
    QRL_FUZZ_REQUIRE(rec->pac.length == length);
    QRL_FUZZ_REQUIRE((rec->pac.data == nullptr) == (length == 0));
    if (length != 0) {
      const auto *copy = reinterpret_cast<const krb5_octet *>(rec->pac.data);
      QRL_FUZZ_REQUIRE(copy + length <= begin || copy >= begin + n);
      QRL_FUZZ_REQUIRE(std::memcmp(copy, at + 4, length) == 0);
    }
    QRL_FUZZ_REQUIRE(rec->is_agent_self == 0);
    check_written_back(rc, at, 4 + size_t{length},
                       (flags & qrl_fuzz::kShortExternalize) != 0);
    if (remain == 0)
      break;
  }

  t.request_fini(ctx, nullptr, nullptr, rc);
  return 0;
}
