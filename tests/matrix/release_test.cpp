// The same qrl_pac.so under one MIT krb5 release: built against that
// release's headers and linked with its libraries, run with its KDC and
// tools, the release's library loading the module from the release's own
// plug-in directory (LIBDIR/krb5/plugins/authdata, where the matrix
// installed it) and the module finding the stand-in libkvex.so.0 through its
// run path (provided in a private mount namespace).
//
// What differs between releases and is checked here: whether the KDC puts a
// PAC in tickets (1.20 on) and its full checksum buffer (1.21 on). Where a
// PAC must not be delivered, the tests check only that the ticket is
// accepted and nothing reaches the agent, not which verification error the
// release reports.
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>
#include <sys/mount.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_fixture.h"

namespace qrl_e2e {
namespace {

namespace fs = std::filesystem;

constexpr int kMajor = QRL_MATRIX_MAJOR;
constexpr int kMinor = QRL_MATRIX_MINOR;
constexpr bool at_least(int major, int minor) {
  return kMajor > major || (kMajor == major && kMinor >= minor);
}
// From 1.20 the KDC puts a PAC in every ticket; from 1.21 with buffer 19.
constexpr bool kKdcIssuesPac = at_least(1, 20);
constexpr bool kKdcAddsFullChecksum = at_least(1, 21);
constexpr uint32_t kFullChecksumBuffer = 19;

const std::string kPrefix = QRL_MATRIX_PREFIX;
const std::string kPluginDir = QRL_E2E_KRB5_LIBDIR "/krb5/plugins/authdata";

// The file a program name resolves to in PATH, or "" when none.
std::string which(const std::string &program) {
  const char *path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const fs::path candidate = fs::path(dir) / program;
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0)
      return fs::weakly_canonical(candidate).string();
  }
  return "";
}

// The files mapped into this process named `name`, or `name` plus a version
// suffix (libkrb5.so.3 is the file libkrb5.so.3.3), from /proc/self/maps.
std::set<std::string> mapped(const std::string &name) {
  std::ifstream maps("/proc/self/maps");
  std::set<std::string> files;
  std::string line;
  while (std::getline(maps, line)) {
    const auto slash = line.find('/');
    if (slash == std::string::npos)
      continue;
    const std::string file = line.substr(slash);
    const std::string base = fs::path(file).filename();
    if (base == name || base.rfind(name + ".", 0) == 0)
      files.insert(file);
  }
  return files;
}

bool under(const std::string &file, const std::string &dir) {
  return file.rfind(dir + "/", 0) == 0;
}

// Where a test must not go on: a set-up that would test the wrong release.
std::string release_mismatch() {
  for (const char *tool : {"krb5kdc", "kdb5_util", "kadmin.local", "kinit"}) {
    const std::string found = which(tool);
    if (!under(found, fs::weakly_canonical(kPrefix).string())) {
      std::string why = tool;
      why += " resolves to '" + found + "', not to the release under ";
      why += kPrefix;
      why += ": run the tests through ctest in the matrix build (it puts the "
             "release's bin and sbin first in PATH)";
      return why;
    }
  }
  const std::string installed = kPluginDir + "/qrl_pac.so";
  if (!fs::is_regular_file(installed))
    return installed + " is missing: ./run matrix installs the module there";
  if (read_file(installed) != read_file(QRL_MATRIX_MAIN_MODULE))
    return installed + " is not the main build's " QRL_MATRIX_MAIN_MODULE
                       ": rebuild the matrix (./run matrix) to install it";
  return "";
}

// The realm of the release's KDC, the module being the one the matrix
// installed in the release's plug-in directory.
struct ReleaseRealm {
  static RealmOptions options() { return {}; }
  static std::string adjust(PluginSetup &setup) {
    std::printf("MIT krb5 %s in %s\n", QRL_MATRIX_RELEASE, kPrefix.c_str());
    setup.module.clear();
    return release_mismatch();
  }
};

class Release : public E2eTestBase<ReleaseRealm> {
protected:
  void SetUp() override {
    // A set-up that tests the wrong release fails; no root or no
    // namespaces skips, as the other end-to-end tests do.
    const std::string &why = skip_reason();
    if (!why.empty() && why.find("not root") == std::string::npos &&
        why.find("unshare") == std::string::npos)
      FAIL() << why;
    E2eTestBase::SetUp();
  }

  // A ticket for the service forged with its key, its PAC as wanted says.
  ForgedApReq forge(const ForgedPacSpec &wanted = {}) {
    return forge_realm_ap_req(ctx(), realm(), wanted);
  }
};

TEST_F(Release, ProcessRunsOnTheReleasesLibraries) {
  // Anything of the system's libkrb5 in this process would mean the test
  // checks Debian's release, not this one.
  for (const char *lib : {"libkrb5.so.3", "libgssapi_krb5.so.2",
                          "libk5crypto.so.3", "libkrb5support.so.0"}) {
    const std::set<std::string> files = mapped(lib);
    ASSERT_EQ(files.size(), 1U)
        << lib << " mapped from " << files.size() << " files";
    EXPECT_TRUE(under(fs::weakly_canonical(*files.begin()).string(),
                      fs::weakly_canonical(kPrefix).string()))
        << lib << " comes from " << *files.begin();
  }
}

TEST_F(Release, KdcTicketCarriesAPacFrom120OnAndItIsDelivered) {
  const Accepted a =
      accept_ap_req(ctx(), kdc_ap_req(ctx(), realm().service_principal()));
  ASSERT_EQ(a.code, 0) << a.error;
  EXPECT_EQ(a.ticket.client, realm().user_principal());
  if (!kKdcIssuesPac) {
    EXPECT_TRUE(a.ticket.pacs.empty())
        << "krb5 " QRL_MATRIX_RELEASE "'s KDC issued a PAC";
    EXPECT_TRUE(agent().records_after().empty()) << agent().output();
    return;
  }
  ASSERT_EQ(a.ticket.pacs.size(), 1U) << "the KDC issued no PAC";
  const Bytes &pac = a.ticket.pacs[0];
  const std::vector<uint32_t> types = qrl_test::pac_types(ctx(), pac);
  EXPECT_EQ(std::count(types.begin(), types.end(), kFullChecksumBuffer),
            kKdcAddsFullChecksum ? 1 : 0);
  const auto records = agent().wait_for_records(1);
  ASSERT_EQ(records.size(), 1U) << agent().output();
  expect_delivery_of(records[0], a.ticket, pac, ctx());
  EXPECT_EQ(agent().records_after(100).size(), 1U);
  std::printf("KDC PAC of %zu bytes, %zu buffers, delivered\n", pac.size(),
              types.size());
}

// A ticket whose PAC verifies, one with none, and every forgery of
// tests/support/forged_pacs.h.
struct ForgedCase {
  std::string name;
  ForgedPacSpec pac;
  bool delivered;
};

std::vector<ForgedCase> forged_cases() {
  ForgedPacSpec none;
  none.with_pac = false;
  std::vector<ForgedCase> cases = {{"SignedWithTheServiceKey", {}, true},
                                   {"NoPac", none, false}};
  for (const qrl_test::ForgedPacCase &c : qrl_test::kForgedPacCases) {
    ForgedPacSpec forged;
    forged.forgery = c.forgery;
    cases.push_back({c.name, forged, false});
  }
  return cases;
}

class ForgedTicket : public Release,
                     public ::testing::WithParamInterface<ForgedCase> {};

TEST_P(ForgedTicket, IsAcceptedAndItsPacDeliveredOnlyWhenItVerifies) {
  const ForgedCase &c = GetParam();
  const ForgedApReq f = forge(c.pac);
  const Accepted a = accept_ap_req(ctx(), f.ap_req);
  ASSERT_EQ(a.code, 0) << "the ticket must be accepted: " << a.error;
  ASSERT_EQ(a.ticket.pacs.size(), f.pac.empty() ? 0U : 1U);
  if (c.delivered) {
    const auto records = agent().wait_for_records(1);
    ASSERT_EQ(records.size(), 1U) << agent().output();
    expect_delivery_of(records[0], a.ticket, f.pac, ctx());
  }
  EXPECT_EQ(agent().records_after().size(), c.delivered ? 1U : 0U)
      << agent().output();
}

INSTANTIATE_TEST_SUITE_P(Matrix, ForgedTicket,
                         ::testing::ValuesIn(forged_cases()),
                         [](const ::testing::TestParamInfo<ForgedCase> &info) {
                           return info.param.name;
                         });

// The module is the one in the release's own plug-in directory: with an
// empty directory mounted over it (in this test's private namespace), the
// same ticket is accepted and nothing is delivered.
TEST_F(Release, DeliveryComesFromTheModuleInTheReleasesPluginDir) {
  const ForgedApReq f = forge();
  ASSERT_EQ(accept_ap_req(ctx(), f.ap_req).code, 0);
  ASSERT_EQ(agent().wait_for_records(1).size(), 1U) << agent().output();

  ASSERT_EQ(mount("qrl-empty", kPluginDir.c_str(), "tmpfs",
                  MS_NOSUID | MS_NODEV, "mode=0755"),
            0)
      << "cannot mount an empty directory over " << kPluginDir;
  qrl_test::Krb5 fresh; // the library opens plug-ins per request
  const Accepted hidden = accept_ap_req(fresh.ctx, f.ap_req);
  EXPECT_EQ(umount2(kPluginDir.c_str(), MNT_DETACH), 0);
  ASSERT_EQ(hidden.code, 0) << hidden.error;
  EXPECT_EQ(agent().records_after().size(), 1U)
      << "a PAC was delivered with the release's plug-in directory empty";
}

// --- GSS-API: accept, then export and re-import the context ---------------

// The initial context token of the Kerberos mechanism around a raw AP-REQ
// (without the GSS checksum, which the acceptor takes as no flags).
Bytes gss_token(const Bytes &ap_req) {
  const Bytes oid = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                     0xf7, 0x12, 0x01, 0x02, 0x02};
  Bytes body = oid;
  body.push_back(0x01); // token id: AP-REQ
  body.push_back(0x00);
  body.insert(body.end(), ap_req.begin(), ap_req.end());
  Bytes token = {0x60};
  const size_t n = body.size();
  if (n < 0x80) {
    token.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    token.insert(token.end(), {0x81, static_cast<uint8_t>(n)});
  } else {
    token.insert(token.end(), {0x82, static_cast<uint8_t>(n >> 8),
                               static_cast<uint8_t>(n & 0xff)});
  }
  token.insert(token.end(), body.begin(), body.end());
  return token;
}

std::string gss_error(OM_uint32 major, OM_uint32 minor) {
  std::string text;
  for (const auto &[code, type] :
       {std::pair{major, GSS_C_GSS_CODE}, std::pair{minor, GSS_C_MECH_CODE}}) {
    OM_uint32 ctx = 0;
    do {
      OM_uint32 m = 0;
      gss_buffer_desc msg{};
      gss_display_status(&m, code, type, GSS_C_NO_OID, &ctx, &msg);
      text += std::string(static_cast<char *>(msg.value), msg.length) + "; ";
      gss_release_buffer(&m, &msg);
    } while (ctx != 0);
  }
  return text;
}

Bytes take(gss_buffer_desc &b) {
  OM_uint32 minor = 0;
  Bytes out(static_cast<uint8_t *>(b.value),
            static_cast<uint8_t *>(b.value) + b.length);
  gss_release_buffer(&minor, &b);
  return out;
}

struct GssAccepted {
  gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
  gss_name_t src = GSS_C_NO_NAME;
  GssAccepted() = default;
  GssAccepted(const GssAccepted &) = delete;
  GssAccepted &operator=(const GssAccepted &) = delete;
  ~GssAccepted() {
    OM_uint32 minor = 0;
    gss_release_name(&minor, &src);
    gss_delete_sec_context(&minor, &ctx, GSS_C_NO_BUFFER);
  }
  std::string client() const {
    OM_uint32 minor = 0;
    gss_buffer_desc b{};
    if (gss_display_name(&minor, src, &b, nullptr) != GSS_S_COMPLETE)
      return "(no name)";
    const Bytes name = take(b);
    return {name.begin(), name.end()};
  }
};

size_t count_of(const Bytes &haystack, const Bytes &needle) {
  size_t n = 0;
  for (auto it = haystack.begin();
       (it = std::search(it, haystack.end(), needle.begin(), needle.end())) !=
       haystack.end();
       ++it)
    ++n;
  return n;
}

// The PAC as a module's state carries it: a 4-byte big-endian length, then
// the bytes.
Bytes serialized(const Bytes &pac) {
  const auto n = static_cast<uint32_t>(pac.size());
  Bytes out = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
               static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  out.insert(out.end(), pac.begin(), pac.end());
  return out;
}

enum class TicketSource { kdc, forged };

class GssRoundTrip : public Release,
                     public ::testing::WithParamInterface<TicketSource> {
protected:
  // Runs gss_init_sec_context (from the user's ccache) against
  // gss_accept_sec_context (the service keytab) to completion.
  void accept_from_kdc(GssAccepted *acc) {
    OM_uint32 minor = 0;
    gss_name_t target = GSS_C_NO_NAME;
    const std::string service = realm().gss_service_name();
    gss_buffer_desc name{service.size(), const_cast<char *>(service.data())};
    ASSERT_EQ(
        gss_import_name(&minor, &name, GSS_C_NT_HOSTBASED_SERVICE, &target),
        GSS_S_COMPLETE);
    gss_ctx_id_t init = GSS_C_NO_CONTEXT;
    gss_buffer_desc in{}; // empty for the first call
    OM_uint32 init_major = GSS_S_CONTINUE_NEEDED;
    OM_uint32 accept_major = GSS_S_CONTINUE_NEEDED;
    Bytes to_initiator;
    for (int round = 0; round < 4 && (init_major == GSS_S_CONTINUE_NEEDED ||
                                      accept_major == GSS_S_CONTINUE_NEEDED);
         ++round) {
      gss_buffer_desc out{};
      in = {to_initiator.size(), to_initiator.data()};
      init_major = gss_init_sec_context(
          &minor, GSS_C_NO_CREDENTIAL, &init, target, gss_mech_krb5,
          GSS_C_MUTUAL_FLAG, 0, GSS_C_NO_CHANNEL_BINDINGS,
          to_initiator.empty() ? GSS_C_NO_BUFFER : &in, nullptr, &out, nullptr,
          nullptr);
      ASSERT_FALSE(GSS_ERROR(init_major))
          << "gss_init_sec_context: " << gss_error(init_major, minor);
      if (out.length == 0)
        break;
      Bytes token = take(out);
      gss_buffer_desc tok{token.size(), token.data()};
      gss_buffer_desc reply{};
      accept_major =
          gss_accept_sec_context(&minor, &acc->ctx, GSS_C_NO_CREDENTIAL, &tok,
                                 GSS_C_NO_CHANNEL_BINDINGS, &acc->src, nullptr,
                                 &reply, nullptr, nullptr, nullptr);
      ASSERT_FALSE(GSS_ERROR(accept_major))
          << "gss_accept_sec_context: " << gss_error(accept_major, minor);
      to_initiator = take(reply);
    }
    gss_delete_sec_context(&minor, &init, GSS_C_NO_BUFFER);
    gss_release_name(&minor, &target);
    ASSERT_EQ(accept_major, GSS_S_COMPLETE);
  }

  void accept_token(const Bytes &token, GssAccepted *acc) {
    OM_uint32 minor = 0;
    gss_buffer_desc tok{token.size(), const_cast<uint8_t *>(token.data())};
    gss_buffer_desc reply{};
    const OM_uint32 major = gss_accept_sec_context(
        &minor, &acc->ctx, GSS_C_NO_CREDENTIAL, &tok, GSS_C_NO_CHANNEL_BINDINGS,
        &acc->src, nullptr, &reply, nullptr, nullptr, nullptr);
    take(reply);
    ASSERT_EQ(major, GSS_S_COMPLETE)
        << "gss_accept_sec_context: " << gss_error(major, minor);
  }
};

TEST_P(GssRoundTrip, ExportedContextCarriesThePacAndImportsWithoutDelivering) {
  Bytes pac;
  GssAccepted acc;
  if (GetParam() == TicketSource::kdc) {
    if (!kKdcIssuesPac)
      GTEST_SKIP() << "krb5 " QRL_MATRIX_RELEASE
                      "'s KDC issues no PAC (the forged case covers it)";
    ASSERT_NO_FATAL_FAILURE(accept_from_kdc(&acc));
    const TicketContents t = cached_ticket(ctx(), realm().service_principal());
    ASSERT_EQ(t.pacs.size(), 1U);
    pac = t.pacs[0];
    const auto records = agent().wait_for_records(1);
    ASSERT_EQ(records.size(), 1U) << agent().output();
    expect_delivery_of(records[0], t, pac, ctx());
  } else {
    const ForgedApReq f = forge();
    pac = f.pac;
    ASSERT_NO_FATAL_FAILURE(accept_token(gss_token(f.ap_req), &acc));
    const auto records = agent().wait_for_records(1);
    ASSERT_EQ(records.size(), 1U) << agent().output();
    EXPECT_EQ(records[0].sha256, pac_digest(pac));
    EXPECT_EQ(records[0].client, realm().user_principal());
  }
  EXPECT_EQ(acc.client(), realm().user_principal());

  // While the accepted name holds the request's state, the module is mapped
  // from the release's plug-in directory and its client library from the
  // module's run path.
  EXPECT_EQ(mapped("qrl_pac.so"),
            std::set<std::string>{kPluginDir + "/qrl_pac.so"});
  EXPECT_EQ(mapped("libkvex.so.0"),
            std::set<std::string>{QRL_E2E_KVEX_RUNPATH "/libkvex.so.0"});

  OM_uint32 minor = 0;
  gss_buffer_desc out{};
  OM_uint32 major = gss_export_sec_context(&minor, &acc.ctx, &out);
  ASSERT_EQ(major, GSS_S_COMPLETE) << gss_error(major, minor);
  const Bytes exported = take(out);
  // The library's own PAC module and qrl_pac each carry the PAC.
  EXPECT_EQ(count_of(exported, serialized(pac)), 2U)
      << "the exported context does not hold the module's copy of the PAC";

  GssAccepted imported;
  gss_buffer_desc in{exported.size(), const_cast<uint8_t *>(exported.data())};
  major = gss_import_sec_context(&minor, &in, &imported.ctx);
  ASSERT_EQ(major, GSS_S_COMPLETE)
      << "gss_import_sec_context: " << gss_error(major, minor);
  major = gss_inquire_context(&minor, imported.ctx, &imported.src, nullptr,
                              nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_EQ(major, GSS_S_COMPLETE) << gss_error(major, minor);
  EXPECT_EQ(imported.client(), realm().user_principal());
  // Exported again, the context is the same bytes: the module's state came
  // back whole.
  major = gss_export_sec_context(&minor, &imported.ctx, &out);
  ASSERT_EQ(major, GSS_S_COMPLETE) << gss_error(major, minor);
  EXPECT_EQ(take(out), exported);

  EXPECT_EQ(agent().records_after().size(), 1U)
      << "exporting or importing the context delivered again";
}

INSTANTIATE_TEST_SUITE_P(Matrix, GssRoundTrip,
                         ::testing::Values(TicketSource::kdc,
                                           TicketSource::forged),
                         [](const ::testing::TestParamInfo<TicketSource> &i) {
                           return i.param == TicketSource::kdc
                                      ? "KdcTicket"
                                      : "ForgedTicketWithSignedPac";
                         });

} // namespace
} // namespace qrl_e2e
