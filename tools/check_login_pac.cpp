// --login's "login PAC" line: what the ticket's PAC holds, read with the
// library's PAC functions and the check's own logon-information reader.
#include <cstdlib>

#include "check_login_parts.h"
#include "krb5_handles.h"
#include "pac_summary.h"

namespace qrl_check {

std::string describe_pac(krb5_context ctx, const Bytes &bytes) {
  std::string text = "the ticket carries a PAC of " +
                     std::to_string(bytes.size()) + " bytes, sha256 " +
                     sha256_hex(bytes.data(), bytes.size());
  krb5_pac pac = nullptr;
  const krb5_error_code code =
      krb5_pac_parse(ctx, bytes.data(), bytes.size(), &pac);
  if (code != 0)
    return text +
           "; the library cannot read it: " + qrl_krb5::message(ctx, code);
  size_t count = 0;
  krb5_ui_4 *types = nullptr;
  std::string names;
  bool has_logon = false;
  if (krb5_pac_get_types(ctx, pac, &count, &types) == 0) {
    for (size_t i = 0; i < count; ++i) {
      names += (names.empty() ? "" : ", ") + pac_buffer_name(types[i]);
      has_logon = has_logon || types[i] == 1;
    }
    free(types); // NOLINT(cppcoreguidelines-no-malloc): the library's
  }
  text += ", buffers " + names;
  if (!has_logon) {
    krb5_pac_free(ctx, pac);
    return text + "; no logon information (buffer 1), so no user SID or "
                  "groups: an MIT KDC puts none in its PACs, an AD DC always "
                  "does";
  }
  krb5_data buffer{};
  LogonInfo info;
  std::string error = "cannot get the logon information buffer";
  if (krb5_pac_get_buffer(ctx, pac, 1, &buffer) == 0) {
    error = decode_logon_info(reinterpret_cast<const uint8_t *>(buffer.data),
                              buffer.length, info);
    krb5_free_data_contents(ctx, &buffer);
  }
  krb5_pac_free(ctx, pac);
  if (!error.empty())
    return text + "; cannot read its logon information: " + error;
  const auto count_of = [](uint32_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  text += "; user " + info.user_sid + " (" + info.domain_name + "\\" +
          info.account_name + "), " +
          count_of(info.group_count, "group", "groups") + ", " +
          count_of(info.extra_sid_count, "extra SID", "extra SIDs");
  if (info.resource_group_count != 0)
    text += ", " + count_of(info.resource_group_count, "resource group",
                            "resource groups");
  return text;
}

} // namespace qrl_check
