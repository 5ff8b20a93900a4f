// add_runpath: records a shared object's DT_RPATH string a second time as
// DT_RUNPATH, in place.
//
// GNU ld, gold and lld each write only one of the two entries, and patchelf
// cannot add the second. GNU ld leaves spare DT_NULL entries at the end of
// .dynamic, so the new entry takes the first of them as long as one more
// DT_NULL stays behind it to end the array. Running it twice is harmless.
#include <elf.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

int fail(const char *path, const char *what) {
  (void)std::fprintf(stderr, "add_runpath: %s: %s\n", path, what);
  return 1;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    (void)std::fprintf(
        stderr, "usage: add_runpath FILE.so\n"
                "Adds a DT_RUNPATH entry holding the DT_RPATH string.\n");
    return 2;
  }
  const char *path = argv[1];
  std::vector<char> image;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in)
      return fail(path, "cannot open for reading");
    image.assign(std::istreambuf_iterator<char>(in), {});
  }
  if (image.size() < sizeof(Elf64_Ehdr))
    return fail(path, "too short to be an ELF file");
  Elf64_Ehdr eh;
  std::memcpy(&eh, image.data(), sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB)
    return fail(path, "not a little-endian 64-bit ELF file");
  if (eh.e_phentsize != sizeof(Elf64_Phdr) ||
      eh.e_phoff + eh.e_phnum * sizeof(Elf64_Phdr) > image.size())
    return fail(path, "program header table out of range");

  const Elf64_Phdr *dyn_ph = nullptr;
  Elf64_Phdr ph;
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    std::memcpy(&ph, image.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
    if (ph.p_type == PT_DYNAMIC) {
      dyn_ph = &ph;
      break;
    }
  }
  if (dyn_ph == nullptr)
    return fail(path, "no PT_DYNAMIC segment");
  if (ph.p_offset + ph.p_filesz > image.size())
    return fail(path, "dynamic segment out of range");

  const size_t count = ph.p_filesz / sizeof(Elf64_Dyn);
  std::vector<Elf64_Dyn> dyn(count);
  std::memcpy(dyn.data(), image.data() + ph.p_offset,
              count * sizeof(Elf64_Dyn));

  size_t end = count; // index of the first DT_NULL
  const Elf64_Dyn *rpath = nullptr;
  const Elf64_Dyn *runpath = nullptr;
  for (size_t i = 0; i < count; ++i) {
    if (dyn[i].d_tag == DT_NULL) {
      end = i;
      break;
    }
    if (dyn[i].d_tag == DT_RPATH)
      rpath = &dyn[i];
    if (dyn[i].d_tag == DT_RUNPATH)
      runpath = &dyn[i];
  }
  if (rpath == nullptr)
    return fail(
        path,
        "no DT_RPATH entry to copy (link with --disable-new-dtags and -rpath)");
  if (runpath != nullptr) {
    if (runpath->d_un.d_val == rpath->d_un.d_val)
      return 0;
    return fail(path, "DT_RUNPATH already present with another string");
  }
  if (end + 1 >= count)
    return fail(path, "no spare DT_NULL slot in .dynamic (link with GNU ld)");

  dyn[end].d_tag = DT_RUNPATH;
  dyn[end].d_un.d_val = rpath->d_un.d_val;
  std::memcpy(image.data() + ph.p_offset + end * sizeof(Elf64_Dyn), &dyn[end],
              sizeof(Elf64_Dyn));

  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out.write(image.data(), static_cast<std::streamsize>(image.size())))
    return fail(path, "cannot write the file back");
  return 0;
}
