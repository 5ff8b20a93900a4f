// Fuzzes one whole request on arbitrary PAC bytes, up to 256 KiB:
// request_init, import_authdata, verify (with the real key, client and
// authtime), size, externalize, internalize into a second record, verify
// again, request_fini. The fuzzer asks the real libkrb5 itself whether the
// bytes parse and verify, and holds the module to that: a PAC reaches the
// agent only when krb5_pac_verify accepts it, then exactly once per verify,
// as the very bytes imported, with the client's name and the ticket's times.
// The record read back must hold the same bytes as the one written.
//
// So that the fuzzer reaches PACs that verify, most modes sign what the
// payload describes with the known key before feeding it (see
// fuzz_fixture.h for the input layout).
#include <algorithm>
#include <cstring>

#include "fake_agent.h"
#include "fuzz_fixture.h"
#include "pac_builder.h"

using qrl_fuzz::Bytes;
using qrl_test::PacRequestContext;
namespace f = qrl_fuzz;

namespace {

struct Fixture {
  krb5_context ctx = nullptr;
  krb5_principal client = nullptr;
  krb5_principal other_client = nullptr;
  krb5_keyblock server_key = f::keyblock(f::kServerKey);
  krb5_keyblock kdc_key = f::keyblock(f::kKdcKey);
  krb5_keyblock other_key = f::keyblock(f::kOtherKey);
};
Fixture *fx = nullptr;

uint32_t le32(const uint8_t *p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) |
         (uint32_t{p[3]} << 24);
}

// The buffers of a parsed PAC, copied into a new PAC in the library's own
// layout. krb5_pac_parse accepts layouts (an odd-sized buffer before others,
// say) on which krb5_pac_sign trips an assertion in libkrb5 1.20 when it adds
// the client info, so parsed PACs are re-laid before they are signed. The
// client info and the two checksums are left out: signing adds fresh ones.
krb5_pac relaid(krb5_pac parsed) {
  krb5_pac pac = nullptr;
  size_t count = 0;
  krb5_ui_4 *types = nullptr;
  if (krb5_pac_init(fx->ctx, &pac) != 0)
    return nullptr;
  if (krb5_pac_get_types(fx->ctx, parsed, &count, &types) == 0) {
    for (size_t i = 0; i < count; ++i) {
      // The signing adds fresh client info and checksums.
      if (types[i] == KRB5_PAC_CLIENT_INFO ||
          types[i] == KRB5_PAC_SERVER_CHECKSUM ||
          types[i] == KRB5_PAC_PRIVSVR_CHECKSUM)
        continue;
      krb5_data d{};
      if (krb5_pac_get_buffer(fx->ctx, parsed, types[i], &d) != 0)
        continue;
      (void)krb5_pac_add_buffer(fx->ctx, pac, types[i], &d);
      krb5_free_data_contents(fx->ctx, &d);
    }
    free(types);
  }
  return pac;
}

// Signs pac (and frees it); empty when the library refuses.
Bytes sign(krb5_pac pac, krb5_timestamp authtime, krb5_const_principal client,
           const krb5_keyblock *server_key, const krb5_keyblock *kdc_key) {
  krb5_data out{};
  Bytes bytes;
  if (krb5_pac_sign(fx->ctx, pac, authtime, client, server_key, kdc_key,
                    &out) == 0) {
    bytes.assign(out.data, out.data + out.length);
    krb5_free_data_contents(fx->ctx, &out);
  }
  krb5_pac_free(fx->ctx, pac);
  return bytes;
}

// The PAC bytes that the module is fed, made from the payload as the mode
// byte says. Where the library refuses to sign, the payload itself is used.
Bytes make_pac(uint8_t mode, uint8_t who, const uint8_t *p, size_t n) {
  Bytes raw(p, p + n);
  const uint8_t how = mode & 3;
  if (how == f::kRaw)
    return raw;

  krb5_pac pac = nullptr;
  if (how == f::kResign) {
    krb5_pac parsed = nullptr;
    if (krb5_pac_parse(fx->ctx, p, n, &parsed) != 0)
      return raw;
    pac = relaid(parsed);
    krb5_pac_free(fx->ctx, parsed);
    if (pac == nullptr)
      return raw;
  } else {
    if (krb5_pac_init(fx->ctx, &pac) != 0)
      return raw;
    size_t off = 0;
    for (int buffers = 0; buffers < 32 && n - off >= 6; ++buffers) {
      const uint32_t type = le32(p + off);
      const size_t want = size_t{p[off + 4]} | (size_t{p[off + 5]} << 8);
      off += 6;
      const size_t take = std::min(want, n - off);
      krb5_data d{};
      d.length = static_cast<unsigned int>(take);
      d.data = const_cast<char *>(reinterpret_cast<const char *>(p + off));
      (void)krb5_pac_add_buffer(fx->ctx, pac, type, &d);
      off += take;
    }
  }

  krb5_timestamp authtime = f::kAuthtime;
  krb5_const_principal client = fx->client;
  const krb5_keyblock *server_key = &fx->server_key;
  const krb5_keyblock *kdc_key = &fx->kdc_key;
  if (how == f::kBuildAsOther) {
    switch (who & 3) {
    case 0:
      server_key = &fx->other_key;
      break;
    case 1:
      client = fx->other_client;
      break;
    case 2:
      authtime += 1 + (who >> 2);
      break;
    default:
      kdc_key = &fx->other_key;
      break;
    }
  }
  Bytes signed_bytes = sign(pac, authtime, client, server_key, kdc_key);
  return signed_bytes.empty() ? raw : signed_bytes;
}

struct Expected {
  krb5_error_code parse = 0;
  krb5_error_code verify = -1;
};

// What the library itself says about the bytes.
Expected ask_library(const Bytes &pac) {
  Expected e;
  krb5_pac parsed = nullptr;
  e.parse = krb5_pac_parse(fx->ctx, pac.data(), pac.size(), &parsed);
  if (e.parse == 0) {
    e.verify = krb5_pac_verify(fx->ctx, parsed, f::kAuthtime, fx->client,
                               &fx->server_key, nullptr);
    krb5_pac_free(fx->ctx, parsed);
  }
  return e;
}

Bytes held(const PacRequestContext *rec) {
  if (rec->pac.data == nullptr)
    return {};
  const auto *p = reinterpret_cast<const uint8_t *>(rec->pac.data);
  return {p, p + rec->pac.length};
}

// Runs verify on a record and checks the outcome and every agent call.
void check_verify(void *rc, const Expected &expected, bool agent_down,
                  const qrl_test::FakeApReq &req) {
  auto &log = f::agent();
  auto *rec = static_cast<PacRequestContext *>(rc);
  const Bytes before = held(rec);
  const char *const before_data = rec->pac.data;
  const int32_t before_self = rec->is_agent_self;
  log.open_succeeds = !agent_down;
  log.clear_calls();

  const krb5_error_code ret = authdata_client_0.verify(
      fx->ctx, nullptr, nullptr, rc, nullptr, &fx->server_key, &req.req);

  const bool delivers = before_data != nullptr && before_self == 0 &&
                        expected.parse == 0 && expected.verify == 0;
  if (before_data == nullptr)
    QRL_FUZZ_REQUIRE(ret == EINVAL);
  else if (before_self != 0 || expected.parse == 0)
    QRL_FUZZ_REQUIRE(ret == 0);
  else
    QRL_FUZZ_REQUIRE(ret == expected.parse);

  QRL_FUZZ_REQUIRE(log.is_self_calls == 0);
  if (!delivers) {
    // Above all: nothing that the library does not accept gets out.
    QRL_FUZZ_REQUIRE(log.opens == 0 && log.sends == 0 && log.closes == 0);
  } else {
    QRL_FUZZ_REQUIRE(log.opens == 1);
    QRL_FUZZ_REQUIRE(log.open_protocol == 1 && log.open_channel == 21);
    QRL_FUZZ_REQUIRE(log.open_handle_was_null);
    if (agent_down) {
      QRL_FUZZ_REQUIRE(log.sends == 0 && log.closes == 0);
    } else {
      QRL_FUZZ_REQUIRE(log.sends == 1 && log.closes == 1);
      QRL_FUZZ_REQUIRE(log.sent_on == f::session_handle());
      QRL_FUZZ_REQUIRE(log.closed == f::session_handle());
      QRL_FUZZ_REQUIRE(log.client == f::kClient);
      QRL_FUZZ_REQUIRE(log.authtime == f::kAuthtime);
      QRL_FUZZ_REQUIRE(log.endtime == f::kEndtime);
      QRL_FUZZ_REQUIRE(log.pac == before);
    }
  }
  // verify never changes the record.
  QRL_FUZZ_REQUIRE(rec->pac.data == before_data && held(rec) == before);
  QRL_FUZZ_REQUIRE(rec->is_agent_self == before_self);
}

void *new_record(int32_t self_answer) {
  auto &log = f::agent();
  log.self_answer = self_answer;
  log.clear_calls();
  void *rc = nullptr;
  QRL_FUZZ_REQUIRE(
      authdata_client_0.request_init(fx->ctx, nullptr, nullptr, &rc) == 0);
  QRL_FUZZ_REQUIRE(rc != nullptr && log.is_self_calls == 1);
  const auto *rec = static_cast<PacRequestContext *>(rc);
  QRL_FUZZ_REQUIRE(rec->pac.magic == 0 && rec->pac.length == 0 &&
                   rec->pac.data == nullptr);
  QRL_FUZZ_REQUIRE(rec->is_agent_self == (self_answer == 1 ? 1 : 0));
  return rc;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  setenv("KRB5_CONFIG", "/dev/null", 0);
  fx = new Fixture;
  if (krb5_init_context(&fx->ctx) != 0 ||
      krb5_parse_name(fx->ctx, f::kClient, &fx->client) != 0 ||
      krb5_parse_name(fx->ctx, f::kOtherClient, &fx->other_client) != 0)
    f::failed("set-up of the Kerberos context", __FILE__, __LINE__);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < f::kRequestHeader)
    return 0;
  const uint8_t mode = data[0];
  const uint8_t import = data[1];
  const uint8_t who = data[2];
  const uint8_t flip_at = data[3];
  const size_t n = std::min(size - f::kRequestHeader, f::kMaxPac);
  const auto &t = authdata_client_0;

  Bytes pac = make_pac(mode, who, data + f::kRequestHeader, n);
  if ((mode & f::kFlip) != 0 && !pac.empty())
    pac[pac.size() * flip_at / 256] ^= 0x01;
  const Expected expected = ask_library(pac);

  const qrl_test::FakeApReq req(fx->client, f::kAuthtime, f::kAuthtime,
                                f::kEndtime, f::kEndtime + 3600);
  const int32_t self = (mode & f::kAgentSelf) != 0 ? 1 : 0;
  const bool agent_down = (mode & f::kAgentDown) != 0;

  // Import into the first record. A zero-length element comes with no
  // contents at all: the module must not read them.
  void *first = new_record(self);
  auto *rec = static_cast<PacRequestContext *>(first);
  krb5_authdata element{};
  element.magic = KV5M_AUTHDATA;
  element.ad_type = (import & f::kWrongType) != 0 ? 129 : 128;
  if ((import & f::kHighTypeBits) != 0)
    element.ad_type |= 0x4000;
  element.length = static_cast<unsigned int>(pac.size());
  element.contents = pac.empty() ? nullptr : pac.data();
  krb5_authdata *list[] = {&element, nullptr};
  const bool kdc_issued = (import & f::kKdcIssued) != 0;
  const krb5_error_code imported = t.import_authdata(
      fx->ctx, nullptr, nullptr, first, list, kdc_issued, nullptr);
  const bool accepted = !kdc_issued && (import & f::kWrongType) == 0;
  if (accepted) {
    QRL_FUZZ_REQUIRE(imported == 0);
    QRL_FUZZ_REQUIRE(rec->pac.length == pac.size() && held(rec) == pac);
    QRL_FUZZ_REQUIRE(pac.empty() ||
                     rec->pac.data != reinterpret_cast<char *>(pac.data()));
  } else {
    QRL_FUZZ_REQUIRE(imported == EINVAL);
    QRL_FUZZ_REQUIRE(rec->pac.data == nullptr && rec->pac.length == 0);
  }

  check_verify(first, expected, agent_down, req);

  // Serialize: size adds 4 + L to what the total held; externalize writes
  // exactly that, length first, and leaves the spare room alone.
  const Bytes kept = held(rec);
  const size_t start = flip_at;
  size_t total = start;
  QRL_FUZZ_REQUIRE(t.size(fx->ctx, nullptr, nullptr, first, &total) == 0);
  const size_t piece = 4 + kept.size();
  QRL_FUZZ_REQUIRE(total == start + piece);
  const size_t spare = import >> 3;
  constexpr uint8_t kUntouched = 0xa5;
  Bytes buffer(piece + spare, kUntouched);
  krb5_octet *cursor = buffer.data();
  size_t remain = buffer.size();
  QRL_FUZZ_REQUIRE(
      t.externalize(fx->ctx, nullptr, nullptr, first, &cursor, &remain) == 0);
  QRL_FUZZ_REQUIRE(cursor == buffer.data() + piece && remain == spare);
  const auto length = static_cast<uint32_t>(kept.size());
  QRL_FUZZ_REQUIRE(
      buffer[0] == (length >> 24) && buffer[1] == ((length >> 16) & 0xff) &&
      buffer[2] == ((length >> 8) & 0xff) && buffer[3] == (length & 0xff));
  QRL_FUZZ_REQUIRE(std::equal(kept.begin(), kept.end(), buffer.begin() + 4));
  QRL_FUZZ_REQUIRE(std::all_of(buffer.begin() + static_cast<long>(piece),
                               buffer.end(),
                               [](uint8_t b) { return b == kUntouched; }));

  // Read it back into a second record whose own answer about the agent is
  // the opposite one; the answer does not travel.
  void *second = new_record(self == 0 ? 1 : 0);
  auto *rec2 = static_cast<PacRequestContext *>(second);
  if ((mode & f::kSecondHeld) != 0) {
    uint8_t earlier[] = {0x0a, 0x0b, 0x0c};
    krb5_authdata e2{KV5M_AUTHDATA, 128, sizeof earlier, earlier};
    krb5_authdata *l2[] = {&e2, nullptr};
    QRL_FUZZ_REQUIRE(t.import_authdata(fx->ctx, nullptr, nullptr, second, l2,
                                       FALSE, nullptr) == 0);
  }
  cursor = buffer.data();
  remain = buffer.size();
  QRL_FUZZ_REQUIRE(
      t.internalize(fx->ctx, nullptr, nullptr, second, &cursor, &remain) == 0);
  QRL_FUZZ_REQUIRE(cursor == buffer.data() + piece && remain == spare);
  QRL_FUZZ_REQUIRE(held(rec2) == kept && rec2->pac.length == kept.size());
  QRL_FUZZ_REQUIRE(rec2->is_agent_self == (self == 0 ? 1 : 0));

  check_verify(second, expected, agent_down, req);

  t.request_fini(fx->ctx, nullptr, nullptr, first);
  t.request_fini(fx->ctx, nullptr, nullptr, second);
  return 0;
}
