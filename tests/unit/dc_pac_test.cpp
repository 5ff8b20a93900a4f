// PACs that Samba AD DCs issued, kept as files in tests/support/pacs/ with
// the throwaway service key that verifies each and its ticket's client and
// times (saved by save_dc_pacs; see the README there). Each is verified by
// the real libkrb5 with that key and put through the module: delivered byte
// for byte with the ticket's client and times, and not at all once its
// server checksum is made anew with another key; its buffer types and UPN
// flags are those of its row in tests/support/dc_pacs.h. A new PAC shape is
// a row there and the file pair it saves.
#include "module_fixture.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include "dc_pacs.h"
#include "pac_buffers.h"
#include "pac_resign.h"
#include "qrl_hex.h"

namespace qrl_unit {
namespace {

using qrl_test::DcPacShape;

// One saved PAC and what its ticket said.
struct SavedTicket {
  Bytes pac;
  std::string client;
  krb5_timestamp authtime = 0;
  krb5_timestamp endtime = 0;
  krb5_enctype enctype = 0;
  Bytes key;

  // The service key, over key's bytes.
  krb5_keyblock keyblock() {
    krb5_keyblock k{};
    k.enctype = enctype;
    k.length = static_cast<unsigned int>(key.size());
    k.contents = key.data();
    return k;
  }
};

// Reads STEM.pac and STEM.ticket (lines "client NAME", "authtime N",
// "endtime N", "enctype N", "key HEX").
SavedTicket load(const std::string &stem) {
  const std::string base = std::string(QRL_DC_PACS_DIR) + "/" + stem;
  SavedTicket s;
  std::ifstream pac(base + ".pac", std::ios::binary);
  s.pac.assign(std::istreambuf_iterator<char>(pac), {});
  std::ifstream ticket(base + ".ticket");
  std::string field;
  std::string value;
  while (ticket >> field >> value) {
    if (field == "client")
      s.client = value;
    else if (field == "authtime")
      s.authtime = static_cast<krb5_timestamp>(std::stol(value));
    else if (field == "endtime")
      s.endtime = static_cast<krb5_timestamp>(std::stol(value));
    else if (field == "enctype")
      s.enctype = static_cast<krb5_enctype>(std::stol(value));
    else if (field == "key")
      s.key = qrl_hex::unhex(value);
  }
  return s;
}

class DcPacTest : public ModuleTest,
                  public ::testing::WithParamInterface<DcPacShape> {
protected:
  void SetUp() override {
    ModuleTest::SetUp();
    saved = load(GetParam().stem);
    ASSERT_FALSE(saved.pac.empty()) << "no " << GetParam().stem << ".pac";
    ASSERT_FALSE(saved.client.empty() || saved.key.empty())
        << GetParam().stem << ".ticket lacks the client or the key";
    client = principal(saved.client.c_str());
  }

  SavedTicket saved;
  Principal client;
};

TEST_P(DcPacTest, VerifiesWithItsKeyAndIsDeliveredWhole) {
  std::vector<uint32_t> types;
  for (const qrl_test::PacBuffer &b : qrl_test::pac_buffers(saved.pac))
    types.push_back(b.type);
  EXPECT_EQ(types, GetParam().buffer_types);
  // The UPN and DNS information's flags, after its UPN's and DNS domain's
  // lengths and offsets.
  const qrl_test::PacBuffer upn = qrl_test::pac_buffer(saved.pac, 12);
  ASSERT_GE(upn.size, 12U);
  EXPECT_EQ(qrl_test::le32(saved.pac, upn.offset + 8), GetParam().upn_flags);

  krb5_keyblock key = saved.keyblock();
  krb5_pac parsed = nullptr;
  ASSERT_EQ(krb5_pac_parse(ctx, saved.pac.data(), saved.pac.size(), &parsed),
            0);
  EXPECT_EQ(
      krb5_pac_verify(ctx, parsed, saved.authtime, client.get(), &key, nullptr),
      0)
      << "the library does not verify the saved PAC with the saved key";
  krb5_pac_free(ctx, parsed);

  const qrl_test::FakeApReq ap{client.get(), saved.authtime, saved.authtime,
                               saved.endtime, saved.endtime};
  void *rc = holding(saved.pac);
  EXPECT_EQ(verify(rc, &key, ap), 0);
  const std::vector<qrl_fake::Session> sessions = qrl_fake::sessions();
  ASSERT_EQ(sessions.size(), 1U);
  EXPECT_TRUE(sessions[0].closed);
  ASSERT_EQ(sessions[0].deliveries.size(), 1U);
  const qrl_fake::Delivery &d = sessions[0].deliveries[0];
  EXPECT_EQ(d.client, saved.client);
  EXPECT_EQ(d.authtime, saved.authtime);
  EXPECT_EQ(d.endtime, saved.endtime);
  EXPECT_EQ(d.pac, saved.pac);
  EXPECT_EQ(piece(rc), piece_of(saved.pac));
}

TEST_P(DcPacTest, ReSignedWithAnotherKeyIsNotDelivered) {
  const qrl_test::ForgedPac forged =
      qrl_test::resign_server_checksum(ctx, saved.pac);
  ASSERT_NE(forged.pac, saved.pac);
  krb5_keyblock key = saved.keyblock();
  const qrl_test::FakeApReq ap{client.get(), saved.authtime, saved.authtime,
                               saved.endtime, saved.endtime};
  void *rc = holding(forged.pac);
  EXPECT_EQ(verify(rc, &key, ap), 0);
  expect_agent_untouched();
}

INSTANTIATE_TEST_SUITE_P(Samba, DcPacTest,
                         ::testing::ValuesIn(qrl_test::dc_pac_shapes()),
                         [](const ::testing::TestParamInfo<DcPacShape> &info) {
                           std::string name = info.param.stem;
                           for (char &c : name)
                             if (c == '.' || c == '-')
                               c = '_';
                           return name;
                         });

} // namespace
} // namespace qrl_unit
