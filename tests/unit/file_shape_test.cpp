// The shape of the built qrl_pac.so as the system's loader sees it, read from
// the file itself: its name, needed libraries, run paths, the one symbol it
// defines and the ones it imports, no initialisers, a table that is
// read-only once relocated, and the package note that names its version. Any
// deviation fails; the figures checked are printed and recorded as test
// properties. The test checks the module of the machine it is built for
// (x86-64 or arm64; a cross build runs it under the emulator).
//
// usage: file_shape_test [gtest flags] [path/to/qrl_pac.so]
#include <elf.h>
#include <fcntl.h>
#include <gelf.h>
#include <gtest/gtest.h>
#include <libelf.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Defaults to the path the build compiled in. main replaces it with a command-line path before
// RUN_ALL_TESTS, and each fixture opens the file named here when it is constructed, so a later
// change would miss the tests already run.
std::string module_path = QRL_MODULE_PATH;

constexpr const char *kRunPath = "/usr/share/quorral/lib";
constexpr const char *kTable = "authdata_client_0";
// Twenty pointer-sized slots of 8 bytes: 20 * 8 = 160. The slot loop in the read-only test uses
// the same count of 20, so the two must change together.
constexpr size_t kTableSize = 160;

// Compared as an exact set, so a Kerberos function the module starts or stops calling must be
// added or removed here. Membership also decides which library and version an import must be bound
// to.
const std::set<std::string> kKrb5Imports = {
    "krb5_pac_parse",      "krb5_pac_verify",         "krb5_pac_free",
    "krb5_unparse_name",   "krb5_free_unparsed_name", "krb5_free_data_contents",
    "krb5_ser_pack_int32", "krb5_ser_pack_bytes",     "krb5_ser_unpack_int32"};
// Imports from the agent library are expected to carry no symbol version, unlike the Kerberos and
// libc ones.
const std::set<std::string> kAgentImports = {
    "qrlIsSelfQuorrald", "qrlSessionOpen", "qrlSendKVEXUserADW2KPAC",
    "qrlSessionClose"};
const std::set<std::string> kLibcImports = {"calloc", "malloc", "free",
                                            "memcpy"};

// What differs between the machines the module is built for: the ELF
// machine, the relocation that fills a pointer without a symbol look-up, and
// the control-flow protection marks of the GNU property note.
struct Machine {
  const char *name;
  uint16_t elf_machine;
  uint32_t relative_relocation;
  uint32_t feature_property; // GNU_PROPERTY_<machine>_FEATURE_1_AND
  // One bit of the 32-bit feature word and its names for messages. The array holds exactly two,
  // which both machines fill; an entry left zero would make the mark test demand a bit that can't
  // be set.
  struct Feature {
    uint32_t bit;
    const char *name;
    const char *what;
  } features[2];
};
#if defined(__x86_64__)
// Chosen at compile time from the test's own target, so a module built for the other machine fails
// the e_machine check instead of being judged by the wrong relocation type and marks.
constexpr Machine kMachine = {
    "x86-64",
    EM_X86_64,
    R_X86_64_RELATIVE,
    GNU_PROPERTY_X86_FEATURE_1_AND,
    {{GNU_PROPERTY_X86_FEATURE_1_IBT, "IBT", "indirect-branch tracking"},
     {GNU_PROPERTY_X86_FEATURE_1_SHSTK, "SHSTK", "the shadow stack"}}};
#elif defined(__aarch64__)
constexpr Machine kMachine = {
    "arm64",
    EM_AARCH64,
    R_AARCH64_RELATIVE,
    GNU_PROPERTY_AARCH64_FEATURE_1_AND,
    {{GNU_PROPERTY_AARCH64_FEATURE_1_BTI, "BTI",
      "branch target identification"},
     {GNU_PROPERTY_AARCH64_FEATURE_1_PAC, "PAC",
      "return-address signing (pointer authentication)"}}};
#else
#error "file_shape_test knows the module's shape on x86-64 and arm64 only"
#endif

std::string hex(uint64_t v) {
  // The longest result is "0x", 16 digits and the NUL, 19 bytes, so 32 can't truncate.
  char buf[32];
  (void)std::snprintf(buf, sizeof buf, "0x%llx",
                      static_cast<unsigned long long>(v));
  return buf;
}

std::string join(const std::vector<std::string> &parts,
                 const char *sep = ", ") {
  std::string out;
  for (const auto &p : parts)
    out += (out.empty() ? "" : sep) + p;
  return out;
}

// Reports a figure the way the closing note quotes it.
void figure(const std::string &key, const std::string &value) {
  // RecordProperty keeps one value per key within a test, so a second figure with the same key
  // would replace the first in the report, while both would still be printed.
  testing::Test::RecordProperty(key, value);
  (void)std::printf("[figure] %s: %s\n", key.c_str(), value.c_str());
}

struct Symbol {
  std::string name;
  Elf64_Sym sym;
  std::string version_file; // library a versioned import is bound to
  // Empty for an unversioned symbol; "index N" when the version index is above the reserved ones
  // but isn't among the libraries' needed versions.
  std::string version;
};

// A 64-bit ELF file, read with elfutils' libelf: the headers, sections and
// segments as libelf translates them, the raw bytes where the test looks at
// what a loaded address holds. A file libelf refuses throws, naming it.
class ElfFile {
public:
  explicit ElfFile(const std::string &path) : path_(path) {
    if (elf_version(EV_CURRENT) == EV_NONE)
      fail("libelf is too old for this test");
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0)
      throw std::runtime_error("cannot open " + path +
                               ": build the qrl_pac target first");
    elf_ = elf_begin(fd_, ELF_C_READ, nullptr);
    if (elf_ == nullptr || elf_kind(elf_) != ELF_K_ELF)
      fail("not an ELF file");
    if (gelf_getclass(elf_) != ELFCLASS64)
      fail("not a 64-bit ELF file");
    if (gelf_getehdr(elf_, &eh_) == nullptr)
      fail("no ELF header");
    image_ = elf_rawfile(elf_, &image_size_);
    if (image_ == nullptr)
      fail("no file image");
    size_t n = 0;
    if (elf_getphdrnum(elf_, &n) != 0)
      fail("no program header count");
    for (size_t i = 0; i < n; ++i) {
      GElf_Phdr ph{};
      if (gelf_getphdr(elf_, static_cast<int>(i), &ph) == nullptr)
        fail("program header " + std::to_string(i));
      phdrs_.push_back(ph);
    }
    if (elf_getshdrnum(elf_, &n) != 0 ||
        elf_getshdrstrndx(elf_, &shstrndx_) != 0)
      fail("no section header count or name table");
    for (size_t i = 0; i < n; ++i) {
      GElf_Shdr sh{};
      if (gelf_getshdr(elf_getscn(elf_, i), &sh) == nullptr)
        fail("section header " + std::to_string(i));
      shdrs_.push_back(sh);
    }
  }
  ~ElfFile() {
    elf_end(elf_);
    if (fd_ >= 0)
      close(fd_);
  }
  ElfFile(const ElfFile &) = delete;
  ElfFile &operator=(const ElfFile &) = delete;

  const Elf64_Ehdr &header() const { return eh_; }
  const std::vector<Elf64_Phdr> &segments() const { return phdrs_; }
  const std::vector<Elf64_Shdr> &sections() const { return shdrs_; }

  // The file's bytes at offset, as a T.
  template <typename T> T at(uint64_t offset) const {
    if (offset > image_size_ || sizeof(T) > image_size_ - offset)
      throw std::runtime_error("read past the end of the file at " +
                               hex(offset));
    T v;
    std::memcpy(&v, image_ + offset, sizeof v);
    return v;
  }

  std::string string_at(uint64_t offset) const {
    if (offset >= image_size_)
      throw std::runtime_error("string past the end of the file");
    return std::string(image_ + offset,
                       strnlen(image_ + offset, image_size_ - offset));
  }

  std::string section_name(const Elf64_Shdr &sh) const {
    return checked_string(shstrndx_, sh.sh_name);
  }

  // Returns the first match, or null. The pointer refers into shdrs_, which doesn't change after
  // construction, so it stays valid as long as this object does.
  const Elf64_Shdr *section_of_type(uint32_t type) const {
    for (const auto &sh : shdrs_)
      if (sh.sh_type == type)
        return &sh;
    return nullptr;
  }

  // The allocated section that holds a virtual address.
  const Elf64_Shdr *section_at(uint64_t vaddr) const {
    // Sections that aren't loaded usually have address 0, so without the SHF_ALLOC test a low
    // address could be matched to one of them, such as a debug or comment section.
    for (const auto &sh : shdrs_)
      if ((sh.sh_flags & SHF_ALLOC) != 0 && vaddr >= sh.sh_addr &&
          vaddr < sh.sh_addr + sh.sh_size)
        return &sh;
    return nullptr;
  }

  // File offset of a virtual address inside a loaded segment's file image.
  std::optional<uint64_t> offset_of(uint64_t vaddr) const {
    // Bounded by p_filesz, not p_memsz: the zero-filled tail of a segment has no bytes in the
    // file, and an address there gives nullopt. For a segment at offset 0x2d00 and address 0x3d00,
    // address 0x3d40 gives 0x2d00 + 0x40 = 0x2d40.
    for (const auto &ph : phdrs_)
      if (ph.p_type == PT_LOAD && vaddr >= ph.p_vaddr &&
          vaddr < ph.p_vaddr + ph.p_filesz)
        return ph.p_offset + (vaddr - ph.p_vaddr);
    return std::nullopt;
  }

  const Elf64_Phdr *segment(uint32_t type) const {
    for (const auto &ph : phdrs_)
      if (ph.p_type == type)
        return &ph;
    return nullptr;
  }

  // Unlike offset_of, this covers p_memsz, since the question is which mapping and permissions an
  // address gets, not where its bytes lie in the file.
  const Elf64_Phdr *load_segment_at(uint64_t vaddr) const {
    for (const auto &ph : phdrs_)
      if (ph.p_type == PT_LOAD && vaddr >= ph.p_vaddr &&
          vaddr < ph.p_vaddr + ph.p_memsz)
        return &ph;
    return nullptr;
  }

  // The dynamic array of the PT_DYNAMIC segment, where the loader reads it,
  // up to its DT_NULL.
  std::vector<Elf64_Dyn> dynamic() const {
    std::vector<Elf64_Dyn> out;
    const Elf64_Phdr *ph = segment(PT_DYNAMIC);
    if (ph == nullptr)
      return out;
    Elf_Data *d = chunk(*ph, ELF_T_DYN);
    GElf_Dyn dyn{};
    for (int i = 0; gelf_getdyn(d, i, &dyn) != nullptr; ++i) {
      if (dyn.d_tag == DT_NULL)
        break;
      out.push_back(dyn);
    }
    return out;
  }

  std::string dynamic_string(uint64_t index) const {
    // DT_STRTAB holds a virtual address, which must be turned into a file offset before the
    // string's index is added. If no segment's file image holds that address, value() throws.
    for (const auto &d : dynamic())
      if (d.d_tag == DT_STRTAB)
        return string_at(offset_of(d.d_un.d_ptr).value() + index);
    throw std::runtime_error("no DT_STRTAB");
  }

  std::vector<Symbol> dynamic_symbols() const {
    std::vector<Symbol> out;
    Elf_Scn *dynsym = section_scn(SHT_DYNSYM);
    if (dynsym == nullptr)
      return out;
    const size_t strtab = section_of_type(SHT_DYNSYM)->sh_link;
    Elf_Data *syms = data_of(dynsym);
    Elf_Scn *versym_scn = section_scn(SHT_GNU_versym);
    Elf_Data *versyms = versym_scn != nullptr ? data_of(versym_scn) : nullptr;
    const auto needs = version_needs();
    GElf_Sym sym{};
    for (int i = 1; gelf_getsym(syms, i, &sym) != nullptr; ++i) {
      Symbol s{checked_string(strtab, sym.st_name), sym, {}, {}};
      GElf_Versym v = 0;
      if (versyms != nullptr && gelf_getversym(versyms, i, &v) != nullptr) {
        const auto index = static_cast<uint16_t>(v & 0x7fff);
        const auto it = needs.find(index);
        if (it != needs.end()) {
          s.version_file = it->second.first;
          s.version = it->second.second;
        } else if (index > VER_NDX_GLOBAL) {
          s.version = "index " + std::to_string(index);
        }
      }
      out.push_back(s);
    }
    return out;
  }

  // Version index -> (needed file, version name), from .gnu.version_r.
  std::map<uint16_t, std::pair<std::string, std::string>>
  version_needs() const {
    std::map<uint16_t, std::pair<std::string, std::string>> out;
    for_each_need([&](const std::string &file, uint16_t index,
                      const std::string &version) {
      if (!version.empty())
        out[index] = {file, version};
    });
    return out;
  }

  // The needed files of .gnu.version_r, in order.
  std::vector<std::string> version_need_files() const {
    std::vector<std::string> out;
    for_each_need(
        [&](const std::string &file, uint16_t, const std::string &version) {
          if (version.empty())
            out.push_back(file);
        });
    return out;
  }

  // The notes of every PT_NOTE segment, where the loader maps them and
  // readers such as systemd-coredump find them.
  struct Note {
    uint32_t type;
    std::string name;
    std::vector<uint8_t> desc;
    uint64_t offset; // of the note header in the file
  };
  std::vector<Note> notes() const {
    std::vector<Note> out;
    for (const auto &ph : phdrs_)
      if (ph.p_type == PT_NOTE)
        for (Note &n : notes_of(ph))
          out.push_back(std::move(n));
    return out;
  }

  // The properties of the NT_GNU_PROPERTY_TYPE_0 note in the PT_GNU_PROPERTY
  // segment, where the loader and the kernel read them: (type, data).
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>>
  gnu_properties() const {
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> out;
    const Elf64_Phdr *ph = segment(PT_GNU_PROPERTY);
    if (ph == nullptr)
      return out;
    const auto align8 = [](uint64_t v) { return (v + 7) & ~uint64_t{7}; };
    for (const Note &n : notes_of(*ph)) {
      if (n.type != NT_GNU_PROPERTY_TYPE_0 || n.name != "GNU")
        continue;
      // Each property: type, size, then its data padded to 8 bytes.
      for (size_t p = 0; p + 8 <= n.desc.size();) {
        uint32_t type = 0;
        uint32_t size = 0;
        std::memcpy(&type, n.desc.data() + p, 4);
        std::memcpy(&size, n.desc.data() + p + 4, 4);
        if (size > n.desc.size() - p - 8)
          throw std::runtime_error("GNU property runs past its note");
        const auto from = n.desc.begin() + static_cast<long>(p + 8);
        out.emplace_back(type, std::vector<uint8_t>(from, from + size));
        p += 8 + align8(size);
      }
    }
    return out;
  }

  // The section that holds a file offset.
  const Elf64_Shdr *section_holding(uint64_t offset) const {
    // SHT_NOBITS sections such as .bss have an offset and a size but no bytes in the file, so
    // their range could overlap that of a section really stored there.
    for (const auto &sh : shdrs_)
      if (sh.sh_type != SHT_NOBITS && offset >= sh.sh_offset &&
          offset < sh.sh_offset + sh.sh_size)
        return &sh;
    return nullptr;
  }

  std::vector<Elf64_Rela> relocations() const {
    std::vector<Elf64_Rela> out;
    for (size_t i = 0; i < shdrs_.size(); ++i) {
      if (shdrs_[i].sh_type != SHT_RELA)
        continue;
      Elf_Data *d = data_of(elf_getscn(elf_, i));
      GElf_Rela r{};
      for (int j = 0; gelf_getrela(d, j, &r) != nullptr; ++j)
        out.push_back(r);
    }
    return out;
  }

private:
  [[noreturn]] void fail(const std::string &what) const {
    const int error = elf_errno();
    throw std::runtime_error(
        path_ + ": " + what +
        (error != 0 ? std::string(" (libelf: ") + elf_errmsg(error) + ")"
                    : std::string()));
  }

  std::string checked_string(size_t section, size_t offset) const {
    const char *s = elf_strptr(elf_, section, offset);
    if (s == nullptr)
      fail("no string at " + std::to_string(offset) + " of section " +
           std::to_string(section));
    return s;
  }

  Elf_Scn *section_scn(uint32_t type) const {
    for (size_t i = 0; i < shdrs_.size(); ++i)
      if (shdrs_[i].sh_type == type)
        return elf_getscn(elf_, i);
    return nullptr;
  }

  Elf_Data *data_of(Elf_Scn *scn) const {
    Elf_Data *d = elf_getdata(scn, nullptr);
    if (d == nullptr)
      fail("section " + std::to_string(elf_ndxscn(scn)) + " has no data");
    return d;
  }

  // A segment's file bytes, translated as type.
  Elf_Data *chunk(const Elf64_Phdr &ph, Elf_Type type) const {
    Elf_Data *d = elf_getdata_rawchunk(elf_, static_cast<int64_t>(ph.p_offset),
                                       ph.p_filesz, type);
    if (d == nullptr)
      fail("segment at " + hex(ph.p_offset) + " cannot be read");
    return d;
  }

  // Notes of 4-byte alignment pad name and descriptor to 4, those of 8-byte
  // alignment (the GNU property note) to 8.
  std::vector<Note> notes_of(const Elf64_Phdr &ph) const {
    std::vector<Note> out;
    Elf_Data *d = chunk(ph, ph.p_align >= 8 ? ELF_T_NHDR8 : ELF_T_NHDR);
    GElf_Nhdr nh{};
    size_t name_at = 0;
    size_t desc_at = 0;
    const auto *bytes = static_cast<const char *>(d->d_buf);
    for (size_t off = 0, next = 0;
         (next = gelf_getnote(d, off, &nh, &name_at, &desc_at)) > 0; off = next)
      out.push_back(
          {nh.n_type,
           nh.n_namesz == 0
               ? ""
               : std::string(bytes + name_at,
                             strnlen(bytes + name_at, nh.n_namesz)),
           std::vector<uint8_t>(bytes + desc_at, bytes + desc_at + nh.n_descsz),
           ph.p_offset + off});
    return out;
  }

  // Calls each(file, 0, "") for each entry of .gnu.version_r, then
  // each(file, version index, version name) for each of its versions.
  template <typename Each> void for_each_need(Each each) const {
    Elf_Scn *scn = section_scn(SHT_GNU_verneed);
    if (scn == nullptr)
      return;
    const size_t strtab = section_of_type(SHT_GNU_verneed)->sh_link;
    Elf_Data *d = data_of(scn);
    GElf_Verneed need{};
    for (int off = 0; gelf_getverneed(d, off, &need) != nullptr;) {
      const std::string file = checked_string(strtab, need.vn_file);
      each(file, 0, "");
      GElf_Vernaux aux{};
      int aoff = off + static_cast<int>(need.vn_aux);
      for (unsigned j = 0; j < need.vn_cnt; ++j) {
        if (gelf_getvernaux(d, aoff, &aux) == nullptr)
          fail("a version need of " + file + " runs past its section");
        each(file, static_cast<uint16_t>(aux.vna_other),
             checked_string(strtab, aux.vna_name));
        aoff += static_cast<int>(aux.vna_next);
      }
      if (need.vn_next == 0)
        break;
      off += static_cast<int>(need.vn_next);
    }
  }

  std::string path_;
  int fd_ = -1;
  Elf *elf_ = nullptr;
  const char *image_ = nullptr;
  size_t image_size_ = 0;
  size_t shstrndx_ = 0;
  GElf_Ehdr eh_{};
  std::vector<Elf64_Phdr> phdrs_;
  std::vector<Elf64_Shdr> shdrs_;
};

class FileShape : public testing::Test {
protected:
  static void SetUpTestSuite() {
    (void)std::printf("[figure] file: %s\n", module_path.c_str());
  }
  // GoogleTest builds a new fixture for each test, so every test reads the file afresh and none
  // depends on another having run.
  ElfFile elf{module_path};

  // An empty result means the tag is absent, which several tests rely on. Repeated tags are all
  // returned, in file order.
  std::vector<uint64_t> dyn_values(int64_t tag) const {
    std::vector<uint64_t> out;
    for (const auto &d : elf.dynamic())
      if (d.d_tag == tag)
        out.push_back(d.d_un.d_val);
    return out;
  }
  std::vector<std::string> dyn_strings(int64_t tag) const {
    std::vector<std::string> out;
    for (uint64_t v : dyn_values(tag))
      out.push_back(elf.dynamic_string(v));
    return out;
  }

  // The result points into the caller's vector, so the vector must outlive it. Callers therefore
  // keep dynamic_symbols() in a local variable instead of passing the temporary.
  const Symbol *table_symbol(const std::vector<Symbol> &syms) const {
    for (const auto &s : syms)
      if (s.name == kTable && s.sym.st_shndx != SHN_UNDEF)
        return &s;
    return nullptr;
  }
};

TEST_F(FileShape, IsA64BitSharedObjectForItsMachine) {
  const auto &eh = elf.header();
  EXPECT_EQ(std::memcmp(eh.e_ident, ELFMAG, SELFMAG), 0);
  EXPECT_EQ(eh.e_ident[EI_CLASS], ELFCLASS64);
  EXPECT_EQ(eh.e_ident[EI_DATA], ELFDATA2LSB);
  EXPECT_EQ(eh.e_type, ET_DYN);
  EXPECT_EQ(eh.e_machine, kMachine.elf_machine)
      << "not an " << kMachine.name << " file";
  // Position-independent executables are ET_DYN too, so the type check alone doesn't tell a
  // library from a program; an interpreter segment does.
  EXPECT_EQ(elf.segment(PT_INTERP), nullptr) << "a library has no interpreter";
  figure("machine", kMachine.name);
}

TEST_F(FileShape, NamesItselfAndNeedsTheAgentThenKerberosThenLibc) {
  const auto soname = dyn_strings(DT_SONAME);
  const auto needed = dyn_strings(DT_NEEDED);
  EXPECT_EQ(soname, std::vector<std::string>{"qrl_pac.so"});
  // Compared as a list, so the order counts as well as the names: the loader searches libraries
  // for a symbol in the order they are needed.
  EXPECT_EQ(needed, (std::vector<std::string>{"libkvex.so.0", "libkrb5.so.3",
                                              "libc.so.6"}));
  figure("soname", join(soname));
  figure("needed", join(needed));
}

TEST_F(FileShape, RecordsTheRunPathAsBothRpathAndRunpath) {
  const auto rpath = dyn_strings(DT_RPATH);
  const auto runpath = dyn_strings(DT_RUNPATH);
  // The comparison is with a one-element list, so a missing entry, a second one or an extra
  // directory joined on with a colon fails as well as a wrong path.
  EXPECT_EQ(rpath, std::vector<std::string>{kRunPath});
  EXPECT_EQ(runpath, std::vector<std::string>{kRunPath});
  figure("DT_RPATH", join(rpath));
  figure("DT_RUNPATH", join(runpath));
}

TEST_F(FileShape, DefinesOnlyTheTable) {
  std::vector<std::string> defined;
  std::vector<std::string> sections;
  for (const auto &s : elf.dynamic_symbols()) {
    if (s.sym.st_shndx == SHN_UNDEF)
      continue;
    // The arm64 linker also lists a local symbol of the text section, which
    // the loader never binds to; any other local one would be a leak.
    if (ELF64_ST_BIND(s.sym.st_info) == STB_LOCAL &&
        ELF64_ST_TYPE(s.sym.st_info) == STT_SECTION && s.name.empty()) {
      sections.push_back(elf.section_name(elf.sections().at(s.sym.st_shndx)));
      continue;
    }
    defined.push_back(s.name);
  }
  // A vector rather than a set, so a second definition under the same name would fail too.
  EXPECT_EQ(defined, std::vector<std::string>{kTable});
  if (!sections.empty())
    figure("local section symbols", join(sections));
  const auto syms = elf.dynamic_symbols();
  const Symbol *table = table_symbol(syms);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(ELF64_ST_TYPE(table->sym.st_info), STT_OBJECT);
  EXPECT_EQ(ELF64_ST_BIND(table->sym.st_info), STB_GLOBAL);
  EXPECT_EQ(ELF64_ST_VISIBILITY(table->sym.st_other), STV_DEFAULT);
  EXPECT_EQ(table->sym.st_size, kTableSize);
  EXPECT_TRUE(table->version.empty()) << "the table carries no version";
  figure("defined dynamic symbols",
         join(defined) + " (OBJECT, GLOBAL, DEFAULT, size " +
             std::to_string(table->sym.st_size) + ")");
}

TEST_F(FileShape, ImportsOnlyTheKerberosAgentAndFourLibcFunctions) {
  std::set<std::string> expected = kKrb5Imports;
  expected.insert(kAgentImports.begin(), kAgentImports.end());
  expected.insert(kLibcImports.begin(), kLibcImports.end());
  std::set<std::string> undefined;
  std::vector<std::string> krb5;
  std::vector<std::string> agent;
  std::vector<std::string> libc;
  for (const auto &s : elf.dynamic_symbols()) {
    if (s.sym.st_shndx != SHN_UNDEF)
      continue;
    // Recorded before the name is sorted into a group. A name in none of the three lists passes
    // the branches below unchecked but makes the final set comparison fail, as does an expected
    // name that is missing.
    undefined.insert(s.name);
    SCOPED_TRACE(s.name);
    EXPECT_EQ(ELF64_ST_BIND(s.sym.st_info), STB_GLOBAL)
        << "no weak or local imports";
    if (kLibcImports.count(s.name) != 0) {
      EXPECT_EQ(s.version_file, "libc.so.6");
      libc.push_back(s.name + "@" + s.version);
    } else if (kKrb5Imports.count(s.name) != 0) {
      // Bound to MIT's library by version, so that another library
      // exporting the same names (Samba's private one) cannot capture them.
      EXPECT_EQ(s.version_file, "libkrb5.so.3");
      EXPECT_EQ(s.version, "krb5_3_MIT");
      krb5.push_back(s.name + "@" + s.version);
    } else if (kAgentImports.count(s.name) != 0) {
      EXPECT_TRUE(s.version.empty() && s.version_file.empty());
      agent.push_back(s.name);
    }
  }
  EXPECT_EQ(undefined, expected);
  EXPECT_EQ(elf.version_need_files(),
            (std::vector<std::string>{"libkrb5.so.3", "libc.so.6"}))
      << "only libkrb5 and libc may bind versioned symbols";
  figure("undefined, Kerberos (" + std::to_string(krb5.size()) + ")",
         join(krb5));
  figure("undefined, agent (" + std::to_string(agent.size()) + ")",
         join(agent));
  figure("undefined, libc (" + std::to_string(libc.size()) + ")", join(libc));
}

TEST_F(FileShape, HasNoInitialisersOrFinalisersOfItsOwn) {
  // DT_TEXTREL is in the list although it isn't an initialiser: it says that the loader must write
  // to the code pages to relocate them.
  const struct {
    int64_t tag;
    const char *name;
  } tags[] = {{DT_INIT, "DT_INIT"},
              {DT_FINI, "DT_FINI"},
              {DT_INIT_ARRAY, "DT_INIT_ARRAY"},
              {DT_INIT_ARRAYSZ, "DT_INIT_ARRAYSZ"},
              {DT_FINI_ARRAY, "DT_FINI_ARRAY"},
              {DT_FINI_ARRAYSZ, "DT_FINI_ARRAYSZ"},
              {DT_PREINIT_ARRAY, "DT_PREINIT_ARRAY"},
              {DT_PREINIT_ARRAYSZ, "DT_PREINIT_ARRAYSZ"},
              {DT_TEXTREL, "DT_TEXTREL"}};
  std::vector<std::string> absent;
  for (const auto &t : tags) {
    EXPECT_TRUE(dyn_values(t.tag).empty()) << t.name << " present";
    absent.push_back(t.name);
  }
  // The section names are checked as well as the tags, since .ctors and .dtors have no dynamic tag
  // of their own.
  for (const auto &sh : elf.sections()) {
    const std::string name = elf.section_name(sh);
    EXPECT_TRUE(name != ".init" && name != ".fini" && name != ".init_array" &&
                name != ".fini_array" && name != ".ctors" && name != ".dtors")
        << name << " present";
  }
  figure("absent", join(absent));
}

TEST_F(FileShape, BindsNowAndKeepsTheTableNameAndTypesReadOnly) {
  // BIND_NOW, in any of its three spellings.
  std::vector<std::string> now;
  if (!dyn_values(DT_BIND_NOW).empty())
    now.push_back("DT_BIND_NOW");
  for (uint64_t f : dyn_values(DT_FLAGS))
    if ((f & DF_BIND_NOW) != 0)
      now.push_back("DT_FLAGS BIND_NOW");
  for (uint64_t f : dyn_values(DT_FLAGS_1))
    if ((f & DF_1_NOW) != 0)
      now.push_back("DT_FLAGS_1 NOW");
  EXPECT_FALSE(now.empty()) << "without BIND_NOW the GOT stays writable";
  figure("bind now", join(now));

  const Elf64_Phdr *relro = elf.segment(PT_GNU_RELRO);
  ASSERT_NE(relro, nullptr) << "no PT_GNU_RELRO segment";
  const uint64_t relro_lo = relro->p_vaddr;
  const uint64_t relro_hi = relro->p_vaddr + relro->p_memsz;
  figure("PT_GNU_RELRO", hex(relro_lo) + "-" + hex(relro_hi));

  const auto syms = elf.dynamic_symbols();
  const Symbol *table = table_symbol(syms);
  ASSERT_NE(table, nullptr);
  const uint64_t t_lo = table->sym.st_value;
  const uint64_t t_hi = t_lo + table->sym.st_size;
  // The loader makes this range read-only after relocating it, so the whole table must fit: one
  // that straddled the end would keep writable slots.
  EXPECT_TRUE(t_lo >= relro_lo && t_hi <= relro_hi)
      << "the table " << hex(t_lo) << "-" << hex(t_hi)
      << " is not inside RELRO";
  const Elf64_Shdr *t_sec = elf.section_at(t_lo);
  ASSERT_NE(t_sec, nullptr);
  EXPECT_EQ(elf.section_name(*t_sec), ".data.rel.ro");

  // Every slot is either zero in the file, or filled by a RELATIVE
  // relocation (no symbol lookup, so nothing can be interposed), and the
  // filled ones are the name, the type list and the ten operations.
  std::map<uint64_t, int64_t> slot_targets;
  for (const auto &r : elf.relocations()) {
    if (r.r_offset < t_lo || r.r_offset >= t_hi)
      continue;
    EXPECT_EQ(ELF64_R_TYPE(r.r_info), kMachine.relative_relocation)
        << "relocation at " << hex(r.r_offset);
    EXPECT_EQ((r.r_offset - t_lo) % 8, 0U);
    // For a RELATIVE relocation the addend is the target's address before the load base is added.
    // With the table at 0x3d00, a relocation at 0x3d60 fills slot 0x60 / 8 = 12.
    slot_targets[(r.r_offset - t_lo) / 8] = r.r_addend;
  }
  std::vector<uint64_t> filled;
  filled.reserve(slot_targets.size());
  for (const auto &[slot, target] : slot_targets)
    filled.push_back(slot);
  // The map yields its keys in ascending order, so the list can be compared directly. The slots
  // are name to request_fini (0-6), import_authdata (12) and verify to internalize (15-18).
  EXPECT_EQ(filled,
            (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 12, 15, 16, 17, 18}));
  const uint64_t t_off = elf.offset_of(t_lo).value();
  for (uint64_t slot = 0; slot < 20; ++slot) {
    if (slot_targets.count(slot) == 0) {
      // Filled slots are left out because their value comes from the relocation's addend, so the
      // bytes stored in the file say nothing about them.
      EXPECT_EQ(elf.at<uint64_t>(t_off + slot * 8), 0U) << "slot " << slot;
    }
  }

  // Slots 0 and 1 point at the name and the type list.
  ASSERT_EQ(slot_targets.count(0), 1U);
  // These two assertions come before the operator[] look-ups, which would insert a target of 0 for
  // a missing slot and carry on with a wrong address.
  ASSERT_EQ(slot_targets.count(1), 1U);
  const auto name_at = static_cast<uint64_t>(slot_targets[0]);
  const auto types_at = static_cast<uint64_t>(slot_targets[1]);
  const auto name_off = elf.offset_of(name_at);
  const auto types_off = elf.offset_of(types_at);
  ASSERT_TRUE(name_off && types_off);
  EXPECT_EQ(elf.string_at(*name_off), "qrl_pac");
  // The type list is one 4-byte entry followed by a terminating zero, which is why it is given 8
  // bytes in the placement check below.
  EXPECT_EQ(elf.at<int32_t>(*types_off), 128);
  EXPECT_EQ(elf.at<int32_t>(*types_off + 4), 0);

  std::vector<std::string> placed;
  const struct {
    const char *what;
    uint64_t lo;
    // The name's size is 8 because "qrl_pac" has 7 characters and a NUL. A longer name or type
    // list needs its size changed below, or its tail would go unchecked.
    uint64_t size;
  } objects[] = {{"table", t_lo, kTableSize},
                 {"name", name_at, 8},
                 {"type list", types_at, 8}};
  for (const auto &o : objects) {
    SCOPED_TRACE(o.what);
    const Elf64_Phdr *load = elf.load_segment_at(o.lo);
    ASSERT_NE(load, nullptr);
    // Two ways to be read-only in the end: inside the range protected after relocation, or in a
    // segment mapped without write permission. The table needs relocating, so it takes the first;
    // the strings and integers can take the second.
    const bool in_relro = o.lo >= relro_lo && o.lo + o.size <= relro_hi;
    const bool read_only_segment =
        (load->p_flags & PF_W) == 0 &&
        o.lo + o.size <= load->p_vaddr + load->p_memsz;
    EXPECT_TRUE(in_relro || read_only_segment)
        << "at " << hex(o.lo) << ", writable after relocation";
    const Elf64_Shdr *sec = elf.section_at(o.lo);
    ASSERT_NE(sec, nullptr);
    const std::string sec_name = elf.section_name(*sec);
    if (std::string(o.what) != "table") {
      EXPECT_EQ(sec_name, ".rodata");
    }
    placed.push_back(std::string(o.what) + " " + hex(o.lo) + " in " + sec_name +
                     (in_relro ? " (RELRO)" : " (read-only)"));
  }
  figure("placement", join(placed, "; "));
}

TEST_F(FileShape, NoSegmentIsBothWritableAndExecutable) {
  for (const auto &ph : elf.segments()) {
    if (ph.p_type == PT_LOAD) {
      EXPECT_FALSE((ph.p_flags & PF_W) != 0 && (ph.p_flags & PF_X) != 0)
          << "segment at " << hex(ph.p_vaddr);
    }
  }
  const Elf64_Phdr *stack = elf.segment(PT_GNU_STACK);
  ASSERT_NE(stack, nullptr) << "no PT_GNU_STACK: the loader would assume an "
                               "executable stack";
  EXPECT_EQ(stack->p_flags & PF_X, 0U) << "the module asks for an executable "
                                          "stack";
}

// The module is marked for control-flow protection where the compiler can
// do it (QRL_CF_PROTECTION): a process whose own code is marked keeps that
// protection (on x86-64 indirect-branch tracking and the shadow stack, on
// arm64 branch target identification and return-address signing) only if
// every object it loads is marked too.
TEST_F(FileShape, CarriesTheControlFlowProtectionMarks) {
  // Stays 0 when the file has no such property, so that the figures can still be printed before
  // any mark is required.
  uint32_t features = 0;
  std::vector<std::string> properties;
  for (const auto &[type, data] : elf.gnu_properties()) {
    if (type == kMachine.feature_property && data.size() == 4) {
      std::memcpy(&features, data.data(), 4);
      continue;
    }
    properties.push_back("property " + hex(type));
  }
  std::vector<std::string> marks;
  uint32_t known = 0;
  for (const auto &f : kMachine.features) {
    // Collects the bits that have a name here, so any other bit set in the file is still reported,
    // as a hex remainder, and not dropped.
    known |= f.bit;
    if ((features & f.bit) != 0)
      marks.push_back(f.name);
  }
  if ((features & ~known) != 0)
    marks.push_back(std::string(kMachine.name) + " features " +
                    hex(features & ~known));
  marks.insert(marks.end(), properties.begin(), properties.end());
  figure("GNU property marks", marks.empty() ? "none" : join(marks));

  // Every hardening mark the file carries, for the record (the tests above
  // check RELRO, BIND_NOW and the stack).
  std::vector<std::string> hardening;
  if (elf.segment(PT_GNU_RELRO) != nullptr)
    hardening.emplace_back("RELRO");
  for (const auto &d : elf.dynamic())
    if ((d.d_tag == DT_FLAGS && (d.d_un.d_val & DF_BIND_NOW) != 0) ||
        d.d_tag == DT_BIND_NOW ||
        (d.d_tag == DT_FLAGS_1 && (d.d_un.d_val & DF_1_NOW) != 0)) {
      hardening.emplace_back("BIND_NOW");
      // The linker may record the same request under more than one tag; stopping at the first
      // lists it once.
      break;
    }
  const Elf64_Phdr *stack = elf.segment(PT_GNU_STACK);
  if (stack != nullptr && (stack->p_flags & PF_X) == 0)
    hardening.emplace_back("non-executable stack");
  hardening.insert(hardening.end(), marks.begin(), marks.end());
  figure("hardening marks", join(hardening));

#if QRL_CF_PROTECTION
  // The figures above are already recorded when this check fails or the test is skipped, so a
  // report shows which marks the file has in either case.
  ASSERT_NE(elf.segment(PT_GNU_PROPERTY), nullptr)
      << "no PT_GNU_PROPERTY segment: the module was linked without the "
         "control-flow protection note";
  for (const auto &f : kMachine.features)
    EXPECT_NE(features & f.bit, 0U)
        << "not marked for " << f.what << " (" << f.name << ")";
#else
  GTEST_SKIP() << "the compiler cannot mark code for control-flow protection "
                  "on this target";
#endif
}

// The package note (the FDO packaging-metadata convention: owner "FDO",
// type 0xcafe1a7e, a NUL-terminated JSON object) says which package and
// version the file is, for anyone holding only the file or a core dump of a
// process that loaded it; the strip step must keep it.
TEST_F(FileShape, NamesItsPackageAndVersionInThePackageNote) {
  constexpr uint32_t kFdoPackagingMetadata = 0xcafe1a7e;
  std::vector<ElfFile::Note> found;
  for (const auto &n : elf.notes())
    if (n.name == "FDO" && n.type == kFdoPackagingMetadata)
      found.push_back(n);
  // Exactly one is required, and fatally, because the code below reads found[0].
  ASSERT_EQ(found.size(), 1U)
      << "no (or more than one) FDO packaging-metadata note in a PT_NOTE "
         "segment";
  const ElfFile::Note &note = found[0];
  ASSERT_FALSE(note.desc.empty());
  EXPECT_EQ(note.desc.back(), 0) << "the JSON is not NUL-terminated";
  // Cut at the first NUL but bounded by the descriptor's size, so a note without a terminator is
  // still compared without reading beyond it.
  const std::string json(
      reinterpret_cast<const char *>(note.desc.data()),
      strnlen(reinterpret_cast<const char *>(note.desc.data()),
              note.desc.size()));
  EXPECT_EQ(json, QRL_PACKAGE_NOTE);
  // The equality above shows that the file carries the string the build defined; these fields
  // check that string itself, which could be wrong in the build and the file alike.
  for (const char *field :
       {"\"type\":\"deb\"", "\"name\":\"qrl-pac\"", "\"version\":\"",
        "\"architecture\":\"", "\"os\":\"debian\""})
    EXPECT_NE(json.find(field), std::string::npos) << field << " missing";

  // In its own read-only section, loaded with the file.
  const Elf64_Shdr *sec = elf.section_holding(note.offset);
  ASSERT_NE(sec, nullptr);
  EXPECT_EQ(elf.section_name(*sec), ".note.package");
  EXPECT_EQ(sec->sh_type, static_cast<uint32_t>(SHT_NOTE));
  // SHF_ALLOC places the note in memory with the module, which is what lets a core dump contain
  // it.
  EXPECT_NE(sec->sh_flags & SHF_ALLOC, 0U);
  EXPECT_EQ(sec->sh_flags & (SHF_WRITE | SHF_EXECINSTR), 0U);
  figure("package note", json);
}

} // namespace

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  // InitGoogleTest has by now removed the flags it recognises from argc and argv, so what remains
  // besides the program name is the module path. More than one argument left is a usage error,
  // with exit status 2.
  if (argc > 2) {
    (void)std::fprintf(stderr, "usage: %s [gtest flags] [path/to/qrl_pac.so]\n",
                       argv[0]);
    return 2;
  }
  if (argc == 2)
    module_path = argv[1];
  return RUN_ALL_TESTS();
}
