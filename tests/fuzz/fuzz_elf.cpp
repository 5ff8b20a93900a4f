// Fuzzes the check command's ELF reader (tools/check_elf.h), which reads the
// files of the plug-in directory without loading them: whatever the bytes,
// it returns in time bounded by their size (run_fuzzers.sh gives this target
// a short -timeout), reads nothing outside them (ASan), and what it returns
// holds together: a malformed file has no table, a name that is known is
// that of a table and at most 256 bytes, and the package note and the
// fields read from it are printable ASCII within their limits.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "check_elf.h"

namespace {

void require(bool ok, const char *what) {
  if (!ok) {
    (void)std::fprintf(stderr, "fuzz_elf: %s\n", what);
    std::abort();
  }
}

bool printable(const std::string &s) {
  for (const char c : s)
    if (c < 0x20 || c >= 0x7f)
      return false;
  return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/) {
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const qrl_check::ElfTable t =
      qrl_check::read_authdata_table_bytes(data, size);
  require(!t.malformed || (!t.has_table && !t.why.empty()),
          "a malformed file has a table, or no reason");
  require(!t.name_known || t.has_table, "a name without a table");
  require(t.name.size() <= 256, "a table name longer than 256 bytes");
  require(t.package_note.size() <= 1024 && printable(t.package_note),
          "a package note that is too long or not printable");
  for (const char *key : {"name", "version", "architecture", "type"}) {
    const std::string value =
        qrl_check::package_note_field(t.package_note, key);
    require(printable(value), "a package note field that is not printable");
  }
  return 0;
}
