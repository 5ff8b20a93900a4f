// The table name of an authorization-data module, read from its file the way
// the loader would find it: program headers, the dynamic section, the
// dynamic symbol table (sized through DT_HASH or DT_GNU_HASH, as the loader
// sizes it; section headers are not needed and may be stripped) and the
// relocations (RELA, REL and RELR) that fill in the table's first slot.
// Every offset and size is checked against the file before it is read, and
// the work is bounded by the file's size whatever its headers claim: a
// handful of PT_LOAD and PT_NOTE headers at most (a shared object has two
// to five of each), so that mapping an address is a short scan, and no more
// symbols than the file can hold. A file beyond those bounds is malformed.
#include "check_elf.h"

#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace qrl_check {
namespace {

constexpr const char *kTableSymbol = "authdata_client_0";
// Larger files are not modules; the check does not map them.
constexpr off_t kMaxFileSize = off_t{1} << 30;
constexpr size_t kMaxNameLength = 256;
// The package-metadata note convention (systemd, distributions).
constexpr const char kPackageNoteOwner[] = "FDO";
constexpr uint32_t kPackageNoteType = 0xcafe1a7e;
constexpr size_t kMaxPackageNote = 1024;
// More PT_LOAD or PT_NOTE headers than a shared object has: the file is
// malformed (each address is mapped through the PT_LOAD headers, and each
// PT_NOTE segment is scanned).
constexpr size_t kMaxLoads = 64;
constexpr size_t kMaxNotes = 16;

#if defined(__x86_64__)
constexpr int kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr int kMachine = EM_AARCH64;
#elif defined(__i386__)
constexpr int kMachine = EM_386;
#elif defined(__arm__)
constexpr int kMachine = EM_ARM;
#elif defined(__powerpc64__)
constexpr int kMachine = EM_PPC64;
#elif defined(__s390x__)
constexpr int kMachine = EM_S390;
#elif defined(__riscv)
constexpr int kMachine = EM_RISCV;
#else
// A negative value switches the machine comparison in read_image() off.
constexpr int kMachine = -1; // any
#endif

#if __BYTE_ORDER == __LITTLE_ENDIAN
constexpr unsigned char kData = ELFDATA2LSB;
#else
constexpr unsigned char kData = ELFDATA2MSB;
#endif

#if __ELF_NATIVE_CLASS == 64
constexpr unsigned char kClass = ELFCLASS64;
// Hides the differing layout of r_info: the symbol index sits above bit 32 in 64-bit files and
// above bit 8 in 32-bit ones.
uint64_t sym_index(uint64_t info) { return ELF64_R_SYM(info); }
#else
constexpr unsigned char kClass = ELFCLASS32;
uint64_t sym_index(uint64_t info) { return ELF32_R_SYM(info); }
#endif

class Image {
public:
  Image(const unsigned char *data, size_t size) : data_(data), size_(size) {}

  template <typename T> std::optional<T> at(uint64_t offset) const {
    if (offset > size_ || size_ - offset < sizeof(T))
      return std::nullopt;
    T value;
    std::memcpy(&value, data_ + offset, sizeof(T));
    return value;
  }
  bool has(uint64_t offset, uint64_t length) const {
    return offset <= size_ && size_ - offset >= length;
  }
  const unsigned char *bytes(uint64_t offset) const { return data_ + offset; }
  size_t size() const { return size_; }

  // The file offset of virtual address vaddr (and how many bytes of the
  // file follow it in its segment), through the PT_LOAD headers.
  std::optional<std::pair<uint64_t, uint64_t>> offset_of(uint64_t vaddr) const {
    for (const ElfW(Phdr) & p : loads_) {
      // Tests against p_filesz, not p_memsz, so an address in the zero-filled tail of a segment
      // has no file offset. For a segment at 0x1000 with file offset 0x400 and 0x200 bytes, 0x1010
      // gives offset 0x410 with 0x1f0 bytes left.
      if (vaddr >= p.p_vaddr && vaddr - p.p_vaddr < p.p_filesz) {
        const uint64_t off = p.p_offset + (vaddr - p.p_vaddr);
        const uint64_t left = p.p_filesz - (vaddr - p.p_vaddr);
        // Needed before the subtraction below, which would wrap for an offset beyond the file.
        if (!has(off, 0))
          return std::nullopt;
        return std::make_pair(off, std::min<uint64_t>(left, size_ - off));
      }
    }
    return std::nullopt;
  }
  template <typename T> std::optional<T> at_vaddr(uint64_t vaddr) const {
    const auto where = offset_of(vaddr);
    // The whole value must lie in the file part of one segment; it is not pieced together across
    // two.
    if (!where || where->second < sizeof(T))
      return std::nullopt;
    return at<T>(where->first);
  }

  std::vector<ElfW(Phdr)> loads_;

private:
  const unsigned char *data_;
  size_t size_;
};

// The entries of the dynamic section that matter here. An address of 0 means that the entry was
// absent, and entry sizes start at the native structure's size in case the file does not state
// them.
struct Dynamic {
  uint64_t symtab = 0, strtab = 0, strsz = 0, syment = sizeof(ElfW(Sym));
  uint64_t hash = 0, gnu_hash = 0;
  uint64_t rela = 0, relasz = 0, relaent = sizeof(ElfW(Rela));
  uint64_t rel = 0, relsz = 0, relent = sizeof(ElfW(Rel));
  uint64_t relr = 0, relrsz = 0, relrent = sizeof(ElfW(Addr));
};

// How many entries the dynamic symbol table has, as its hash table says.
// Each bucket and chain word is read at most once (a chain word that is not
// in the file ends the count), so this is linear in the file's size.
std::optional<uint64_t> symbol_count(const Image &img, const Dynamic &d) {
  if (d.hash != 0) {
    const auto nchain = img.at_vaddr<uint32_t>(d.hash + 4);
    if (nchain)
      return *nchain;
  }
  if (d.gnu_hash == 0)
    return std::nullopt;
  const auto nbuckets = img.at_vaddr<uint32_t>(d.gnu_hash);
  const auto symoffset = img.at_vaddr<uint32_t>(d.gnu_hash + 4);
  const auto bloom_size = img.at_vaddr<uint32_t>(d.gnu_hash + 8);
  if (!nbuckets || !symoffset || !bloom_size ||
      uint64_t{*nbuckets} * 4 > img.size())
    return std::nullopt;
  const uint64_t buckets =
      d.gnu_hash + 16 + (uint64_t{*bloom_size} * sizeof(ElfW(Addr)));
  uint32_t last = 0;
  for (uint32_t i = 0; i < *nbuckets; ++i) {
    const auto b = img.at_vaddr<uint32_t>(buckets + (uint64_t{i} * 4));
    if (!b)
      return std::nullopt;
    last = std::max(last, *b);
  }
  if (last < *symoffset)
    return *symoffset;
  const uint64_t chains = buckets + (uint64_t{*nbuckets} * 4);
  for (uint64_t i = last;; ++i) {
    const auto c = img.at_vaddr<uint32_t>(chains + ((i - *symoffset) * 4));
    if (!c)
      return std::nullopt;
    if ((*c & 1U) != 0)
      return i + 1;
  }
}

std::optional<ElfW(Sym)> symbol(const Image &img, const Dynamic &d,
                                uint64_t index) {
  // Steps by the file's own entry size, which may be larger than the structure; read_image() has
  // refused smaller ones.
  return img.at_vaddr<ElfW(Sym)>(d.symtab + (index * d.syment));
}

// The string at index in the dynamic string table, when it ends within
// max_length bytes (a longer one is not a name the check looks for, and is
// not read further: the time per symbol stays bounded).
std::optional<std::string> dyn_string(const Image &img, const Dynamic &d,
                                      uint64_t index, size_t max_length) {
  if (index >= d.strsz)
    return std::nullopt;
  const auto where = img.offset_of(d.strtab + index);
  if (!where)
    return std::nullopt;
  const auto *p = reinterpret_cast<const char *>(img.bytes(where->first));
  const uint64_t limit = std::min<uint64_t>(
      {where->second, d.strsz - index, uint64_t{max_length} + 1});
  const size_t n = strnlen(p, limit);
  if (n == limit)
    return std::nullopt;
  return std::string(p, n);
}

// The value the loader puts into the pointer at vaddr: a relocation that
// targets it (relative: its addend, or the word in place for REL and RELR;
// against a symbol: the symbol's value plus the addend), or else the word
// in the file.
std::optional<uint64_t> pointer_at(const Image &img, const Dynamic &d,
                                   uint64_t vaddr) {
  // Read first because REL relocations keep their addend in this word, and because a slot without
  // bytes in the file cannot be judged.
  const auto in_place = img.at_vaddr<ElfW(Addr)>(vaddr);
  if (!in_place)
    return std::nullopt;
  const auto from_symbol = [&](uint64_t sym_index,
                               uint64_t addend) -> std::optional<uint64_t> {
    // Index 0 means no symbol is involved, as in a relative relocation; the addend is then the
    // address itself, counted from load address 0.
    if (sym_index == 0)
      return addend;
    const auto s = symbol(img, d, sym_index);
    // An undefined symbol would get its value from another object at load time, so the pointer
    // cannot be known from this file.
    if (!s || s->st_shndx == SHN_UNDEF)
      return std::nullopt;
    return s->st_value + addend;
  };
  // The check of the entry size also keeps the step from being 0, which would make the loop
  // endless.
  if (d.rela != 0 && d.relaent >= sizeof(ElfW(Rela))) {
    for (uint64_t off = 0; off + d.relaent <= d.relasz; off += d.relaent) {
      const auto r = img.at_vaddr<ElfW(Rela)>(d.rela + off);
      if (!r)
        break;
      if (r->r_offset == vaddr)
        return from_symbol(sym_index(r->r_info),
                           static_cast<uint64_t>(r->r_addend));
    }
  }
  if (d.rel != 0 && d.relent >= sizeof(ElfW(Rel))) {
    for (uint64_t off = 0; off + d.relent <= d.relsz; off += d.relent) {
      const auto r = img.at_vaddr<ElfW(Rel)>(d.rel + off);
      if (!r)
        break;
      if (r->r_offset == vaddr)
        return from_symbol(sym_index(r->r_info), *in_place);
    }
  }
  // RELR entries are relative relocations: the word in place plus the load
  // address, which is 0 here.
  return *in_place;
}

// The package note of a PT_NOTE segment: entries of a header (name size,
// descriptor size, type), then the name and the descriptor, each padded to
// the segment's alignment (4, or 8 for 8-aligned notes).
std::string package_note(const Image &img, const ElfW(Phdr) & ph) {
  const uint64_t align = ph.p_align == 8 ? 8 : 4;
  // Rounds up to a multiple of align, which must be a power of two: with 4, a size of 5 becomes 8
  // and 8 stays 8.
  const auto pad = [align](uint64_t n) {
    return (n + align - 1) & ~(align - 1);
  };
  // Once the whole segment is known to lie in the file, the checks below need only compare with
  // p_filesz.
  if (!img.has(ph.p_offset, ph.p_filesz))
    return "";
  uint64_t off = 0;
  while (off + sizeof(ElfW(Nhdr)) <= ph.p_filesz) {
    const auto nh = img.at<ElfW(Nhdr)>(ph.p_offset + off);
    if (!nh)
      return "";
    const uint64_t name_off = off + sizeof(ElfW(Nhdr));
    const uint64_t desc_off = name_off + pad(nh->n_namesz);
    const uint64_t next = desc_off + pad(nh->n_descsz);
    // Name and descriptor must end inside the segment, and next must move forward, so that the
    // loop comes to an end.
    if (desc_off > ph.p_filesz || next > ph.p_filesz || next <= off)
      return "";
    const auto *name =
        reinterpret_cast<const char *>(img.bytes(ph.p_offset + name_off));
    // The size of the owner includes its NUL, so 4 bytes are compared; testing n_namesz first
    // makes sure that the name has that many.
    if (nh->n_type == kPackageNoteType &&
        nh->n_namesz == sizeof kPackageNoteOwner &&
        std::memcmp(name, kPackageNoteOwner, sizeof kPackageNoteOwner) == 0) {
      const auto *desc =
          reinterpret_cast<const char *>(img.bytes(ph.p_offset + desc_off));
      // The descriptor may be padded with NULs, so the text ends at the first one.
      const size_t n =
          strnlen(desc, std::min<uint64_t>(nh->n_descsz, kMaxPackageNote));
      std::string json;
      // Control characters and bytes from 0x7f up become question marks, whether char is signed or
      // not, so the text can be printed as it is.
      for (size_t i = 0; i < n; ++i)
        json += desc[i] >= 0x20 && desc[i] < 0x7f ? desc[i] : '?';
      return json;
    }
    off = next;
  }
  return "";
}

ElfTable read_image(Image &img) {
  ElfTable t;
  const auto eh = img.at<ElfW(Ehdr)>(0);
  if (!eh || std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0) {
    t.why = "not an ELF file";
    return t;
  }
  if (eh->e_ident[EI_CLASS] != kClass || eh->e_ident[EI_DATA] != kData ||
      (kMachine >= 0 && eh->e_machine != kMachine)) {
    t.why = "an ELF file for another architecture";
    return t;
  }
  if (eh->e_type != ET_DYN) {
    t.why = "not a shared object";
    return t;
  }
  if (eh->e_phentsize != sizeof(ElfW(Phdr))) {
    t.why = "unusual program headers";
    return t;
  }
  std::optional<ElfW(Phdr)> dynamic;
  size_t notes = 0;
  for (uint64_t i = 0; i < eh->e_phnum; ++i) {
    const auto ph = img.at<ElfW(Phdr)>(eh->e_phoff + (i * eh->e_phentsize));
    if (!ph) {
      t.why = "its program headers lie outside the file";
      return t;
    }
    if (ph->p_type == PT_LOAD)
      img.loads_.push_back(*ph);
    else if (ph->p_type == PT_DYNAMIC)
      dynamic = *ph;
    else if (ph->p_type == PT_NOTE)
      ++notes;
  }
  if (img.loads_.size() > kMaxLoads || notes > kMaxNotes) {
    t.malformed = true;
    t.why = "malformed: " +
            (img.loads_.size() > kMaxLoads
                 ? std::to_string(img.loads_.size()) + " PT_LOAD"
                 : std::to_string(notes) + " PT_NOTE") +
            " program headers, where a shared object has a handful";
    return t;
  }
  for (uint64_t i = 0; i < eh->e_phnum && t.package_note.empty(); ++i) {
    const auto ph = img.at<ElfW(Phdr)>(eh->e_phoff + (i * eh->e_phentsize));
    if (ph && ph->p_type == PT_NOTE)
      t.package_note = package_note(img, *ph);
  }
  if (!dynamic) {
    t.why = "no dynamic section";
    return t;
  }
  t.loadable = true;
  Dynamic d;
  for (uint64_t off = 0; off + sizeof(ElfW(Dyn)) <= dynamic->p_filesz;
       off += sizeof(ElfW(Dyn))) {
    const auto e = img.at<ElfW(Dyn)>(dynamic->p_offset + off);
    if (!e || e->d_tag == DT_NULL)
      break;
    const uint64_t v = e->d_un.d_val;
    switch (e->d_tag) {
    case DT_SYMTAB:
      d.symtab = v;
      break;
    case DT_STRTAB:
      d.strtab = v;
      break;
    case DT_STRSZ:
      d.strsz = v;
      break;
    case DT_SYMENT:
      d.syment = v;
      break;
    case DT_HASH:
      d.hash = v;
      break;
    case DT_GNU_HASH:
      d.gnu_hash = v;
      break;
    case DT_RELA:
      d.rela = v;
      break;
    case DT_RELASZ:
      d.relasz = v;
      break;
    case DT_RELAENT:
      d.relaent = v;
      break;
    case DT_REL:
      d.rel = v;
      break;
    case DT_RELSZ:
      d.relsz = v;
      break;
    case DT_RELENT:
      d.relent = v;
      break;
    default:
      break;
    }
  }
  if (d.symtab == 0 || d.strtab == 0 || d.syment < sizeof(ElfW(Sym))) {
    t.why = "no dynamic symbol table";
    return t;
  }
  const auto count = symbol_count(img, d);
  if (!count) {
    t.why = "no readable symbol hash table";
    return t;
  }
  if (*count > img.size() / d.syment) {
    t.malformed = true;
    t.why = "malformed: its symbol hash table claims " +
            std::to_string(*count) + " symbols, more than a file of " +
            std::to_string(img.size()) + " bytes holds";
    return t;
  }
  for (uint64_t i = 1; i < *count; ++i) {
    const auto s = symbol(img, d, i);
    if (!s)
      break;
    if (s->st_shndx == SHN_UNDEF)
      continue;
    const auto name = dyn_string(img, d, s->st_name, std::strlen(kTableSymbol));
    if (!name || *name != kTableSymbol)
      continue;
    t.has_table = true;
    const auto name_ptr = pointer_at(img, d, s->st_value);
    if (!name_ptr) {
      t.why = "its table's name slot lies outside the file";
      return t;
    }
    if (*name_ptr == 0) {
      t.name_known = true; // a null name
      return t;
    }
    const auto where = img.offset_of(*name_ptr);
    if (!where) {
      t.why = "its table's name lies outside the file";
      return t;
    }
    const auto *p = reinterpret_cast<const char *>(img.bytes(where->first));
    const size_t limit = std::min<uint64_t>(where->second, kMaxNameLength);
    const size_t n = strnlen(p, limit);
    if (n == limit) {
      t.why = "its table's name does not end in the file";
      return t;
    }
    t.name_known = true;
    t.name.assign(p, n);
    return t;
  }
  return t;
}

} // namespace

std::string package_note_field(const std::string &json,
                               const std::string &key) {
  const nlohmann::json note =
      nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!note.is_object())
    return "";
  const auto it = note.find(key);
  if (it == note.end() || !it->is_string())
    return "";
  std::string value = it->get<std::string>();
  // It is printed in the check's lines: printable ASCII only.
  for (const char c : value)
    if (c < 0x20 || c >= 0x7f)
      return "";
  return value;
}

ElfTable read_authdata_table_bytes(const unsigned char *data, size_t size) {
  if (size < sizeof(ElfW(Ehdr))) {
    ElfTable t;
    t.why = "not an ELF file";
    return t;
  }
  Image img(data, size);
  return read_image(img);
}

ElfTable read_authdata_table(int fd) {
  ElfTable t;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    t.why = "not a regular file";
    return t;
  }
  if (st.st_size < static_cast<off_t>(sizeof(ElfW(Ehdr)))) {
    t.why = "not an ELF file";
    return t;
  }
  if (st.st_size > kMaxFileSize) {
    t.why = "too large to be a module";
    return t;
  }
  const auto size = static_cast<size_t>(st.st_size);
  void *map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) {
    t.why = "cannot be mapped for reading";
    return t;
  }
  t = read_authdata_table_bytes(static_cast<const unsigned char *>(map), size);
  munmap(map, size);
  return t;
}

} // namespace qrl_check
