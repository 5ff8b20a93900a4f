// Reading an authorization-data module's table name out of its file, without
// loading it: the dynamic symbol table names authdata_client_0, the
// relocations say where its first slot (the module's name) points, and the
// string is read from the file. For qrl-pac-check, which must not run code
// it is only looking at.
#ifndef QRL_CHECK_ELF_H
#define QRL_CHECK_ELF_H

#include <cstddef>
#include <string>

namespace qrl_check {

struct ElfTable {
  // The file is a shared object the loader of this machine could load
  // (this machine's ELF class, byte order and architecture).
  bool loadable = false;
  // It defines authdata_client_0 in its dynamic symbol table.
  bool has_table = false;
  // The table's name, when it could be read from the file.
  bool name_known = false;
  std::string name;
  // Its structure is beyond what a shared object holds (more headers or
  // symbols than one has, or than the file can hold); why says how.
  bool malformed = false;
  // Why the file is not loadable, or why the name is not known.
  std::string why;
  // The JSON of its package note (owner "FDO", type 0xcafe1a7e, in a
  // PT_NOTE segment), empty when it has none; printable ASCII only.
  std::string package_note;
};

// The value of "key" in the flat JSON object of a package note, or "" when
// it is not there as a plain string.
std::string package_note_field(const std::string &json, const std::string &key);

// Reads the open regular file fd (read only, from its start; never executed).
// Takes time linear in the file's size whatever it holds.
ElfTable read_authdata_table(int fd);
// The same for a file's bytes in memory.
ElfTable read_authdata_table_bytes(const unsigned char *data, size_t size);

} // namespace qrl_check

#endif
