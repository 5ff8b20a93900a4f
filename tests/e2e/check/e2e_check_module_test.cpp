// The check "module": the module file and the agent's client library broken
// in each way it must name, files beside it crafted to make reading them
// slow, and a constructor that never returns.
#include <dlfcn.h>
#include <elf.h>
#include <grp.h>
#include <link.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "check_run.h"
#include "e2e_support.h"

namespace qrl_e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// --- The module file
// ----------------------------------------------------------

enum class ModuleFault {
  missing,
  stale_copy_beside,
  world_writable,
  not_a_module,
  other_name,
  other_type
};

struct ModuleCase {
  const char *name;
  ModuleFault fault;
  const char *failing_check;
  const char *fact;
  const char *module_status; // what the module line says then
};

class ModuleFile : public Check,
                   public ::testing::WithParamInterface<ModuleCase> {};

TEST_P(ModuleFile, IsNamedAsTheFailure) {
  const ModuleCase &c = GetParam();
  const std::string module = installed_module();
  const auto replace_with = [&](const std::string &file) {
    fs::copy_file(file, module, fs::copy_options::overwrite_existing);
  };
  switch (c.fault) {
  case ModuleFault::missing:
    fs::remove(module);
    break;
  case ModuleFault::stale_copy_beside:
    fs::copy_file(module, module + ".dpkg-old");
    break;
  case ModuleFault::world_writable:
    fs::permissions(module, fs::perms::others_write | fs::perms::group_write,
                    fs::perm_options::add);
    break;
  case ModuleFault::not_a_module:
    replace_with(kvex_path());
    break;
  case ModuleFault::other_name:
    replace_with(QRL_FIXTURE_OTHER_NAME);
    break;
  case ModuleFault::other_type:
    replace_with(QRL_FIXTURE_OTHER_TYPE);
    break;
  }
  Agent agent;
  agent.start();
  agent.point_clients_here();

  const Report r = run_check();
  EXPECT_EQ(r.exit_code(), 1) << r.run.output;
  const Line failing = r.line(c.failing_check);
  EXPECT_EQ(failing.status, "FAIL") << r.run.output;
  EXPECT_THAT(failing.text, HasSubstr(c.fact)) << r.run.output;
  EXPECT_EQ(r.line("module").status, c.module_status) << r.run.output;
  EXPECT_THAT(r.run.output,
              HasSubstr("result: logins accepted here do not all"))
      << r.run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ModuleFile,
    ::testing::Values(
        ModuleCase{"Missing", ModuleFault::missing, "plug-in directory",
                   "holds no qrl_pac.so", "skip"},
        ModuleCase{"StaleCopyBeside", ModuleFault::stale_copy_beside, "module",
                   "qrl_pac.so.dpkg-old, whose table is named "
                   "qrl_pac too",
                   "FAIL"},
        ModuleCase{"WritableByOthers", ModuleFault::world_writable,
                   "plug-in directory", "writable by group or others", "skip"},
        ModuleCase{"NotAModule", ModuleFault::not_a_module, "module",
                   "no table authdata_client_0", "FAIL"},
        ModuleCase{"OtherModulesTable", ModuleFault::other_name, "module",
                   "named 'qrl_pac_old'", "FAIL"},
        ModuleCase{"ClaimsNoPac", ModuleFault::other_type, "module",
                   "claims types [1]", "FAIL"}),
    [](const auto &info) { return std::string(info.param.name); });

// --- The agent's client library
// -----------------------------------------------

TEST_F(Check, MissingClientLibraryIsTheLoadersMessageAndWhatItMeans) {
  fs::remove(installed_kvex());
  ASSERT_FALSE(fs::exists(installed_kvex()));
  const Report r = run_check();
  EXPECT_EQ(r.exit_code(), 1) << r.run.output;
  const Line module = r.line("module");
  EXPECT_EQ(module.status, "FAIL") << r.run.output;
  // The loader's own message, then what it means for the host.
  for (const char *fact :
       {"libkvex.so.0: cannot open shared object file", "at every accept",
        "logins go on and nothing is delivered", "loader assertion",
        "glibc 2.36", "only on hosts that have the agent"})
    EXPECT_THAT(module.text, HasSubstr(fact)) << r.run.output;
  EXPECT_THAT(module.text, HasSubstr("or remove " + installed_module()))
      << r.run.output;
  EXPECT_EQ(r.line("agent session as root").status, "skip") << r.run.output;

  // Where dpkg's qrl-pac package owns the file, the way out is the package:
  // a dpkg database in this namespace that says it does.
  if (mount("tmpfs", "/var/lib/dpkg", "tmpfs", 0, "mode=0755") != 0)
    FAIL() << "cannot mount a tmpfs on /var/lib/dpkg: " << std::strerror(errno);
  fs::create_directories("/var/lib/dpkg/info");
  fs::create_directories("/var/lib/dpkg/updates");
  write_file("/var/lib/dpkg/status",
             "Package: qrl-pac\nStatus: install ok installed\nVersion: "
             "0.1\nArchitecture: all\nMaintainer: qrl\nDescription: qrl\n\n");
  write_file("/var/lib/dpkg/info/qrl-pac.list",
             "/.\n/usr\n" + installed_module() + "\n");
  const Report packaged = run_check();
  umount2("/var/lib/dpkg", MNT_DETACH);
  EXPECT_THAT(packaged.line("module").text,
              HasSubstr("or remove the package (apt remove qrl-pac)"))
      << packaged.run.output;
}

TEST_F(Check, ClientLibraryWithoutTheSessionFunctionsIsAnUnresolvedSymbol) {
  PluginSetup setup;
  setup.kvex = QRL_FIXTURE_SHORT_KVEX;
  setup.private_pids = true;
  const std::string why = enter_plugin_namespace(setup);
  ASSERT_TRUE(why.empty()) << why;
  const Report r = run_check();
  EXPECT_EQ(r.exit_code(), 1) << r.run.output;
  EXPECT_EQ(r.line("module").status, "FAIL") << r.run.output;
  EXPECT_THAT(r.line("module").text, HasSubstr("undefined symbol: qrl"))
      << r.run.output;
  EXPECT_EQ(r.line("agent session as root").status, "skip") << r.run.output;
}

// --- Files crafted to make reading them slow
// ----------------------------------------

// A shared object of this machine's kind with `loads` PT_LOAD headers that
// each map the whole file at another address (so that every address in
// loads times the file's size reads back from the file), a dynamic section
// and a DT_HASH table that claims 2^32-1 symbols: 1.2 MB whose symbols,
// read through every header for each, would take hours. Never loaded.
std::string crafted_elf(size_t loads) {
  const std::string self = read_file("/proc/self/exe");
  ElfW(Ehdr) eh{};
  std::memcpy(&eh, self.data(), sizeof eh);
  const size_t phoff = sizeof(ElfW(Ehdr));
  const size_t dynoff = phoff + ((loads + 1) * sizeof(ElfW(Phdr)));
  const size_t ndyn = 6;
  const size_t hashoff = dynoff + (ndyn * sizeof(ElfW(Dyn)));
  const size_t stroff = hashoff + 16;
  // No symbol can be named authdata_client_0, so a reader that believes the
  // hash table reads every symbol the headers let it reach.
  const std::string strings("\0zz\0", 4);
  // Symbols tile the file and every copy of it exactly (offset and size
  // multiples of a symbol's size), so none straddles the end of a header's
  // range.
  const size_t symoff = (stroff + strings.size() + sizeof(ElfW(Sym)) - 1) /
                        sizeof(ElfW(Sym)) * sizeof(ElfW(Sym));
  const size_t size = symoff + (4096 * sizeof(ElfW(Sym)));
  std::string file(size, '\0');
  eh.e_type = ET_DYN;
  eh.e_phoff = phoff;
  eh.e_phentsize = sizeof(ElfW(Phdr));
  eh.e_phnum = static_cast<uint16_t>(loads + 1);
  eh.e_shoff = 0;
  eh.e_shnum = 0;
  eh.e_shstrndx = 0;
  std::memcpy(file.data(), &eh, sizeof eh);
  ElfW(Phdr) dyn{};
  dyn.p_type = PT_DYNAMIC;
  dyn.p_offset = dynoff;
  dyn.p_vaddr = dynoff;
  dyn.p_filesz = dyn.p_memsz = ndyn * sizeof(ElfW(Dyn));
  std::memcpy(file.data() + phoff, &dyn, sizeof dyn);
  for (size_t k = 0; k < loads; ++k) {
    ElfW(Phdr) load{};
    load.p_type = PT_LOAD;
    load.p_offset = 0;
    load.p_vaddr = k * size;
    load.p_filesz = load.p_memsz = size;
    std::memcpy(file.data() + phoff + ((k + 1) * sizeof load), &load,
                sizeof load);
  }
  const ElfW(Dyn) entries[ndyn] = {{DT_HASH, {hashoff}},
                                   {DT_STRTAB, {stroff}},
                                   {DT_STRSZ, {strings.size()}},
                                   {DT_SYMTAB, {symoff}},
                                   {DT_SYMENT, {sizeof(ElfW(Sym))}},
                                   {DT_NULL, {0}}};
  std::memcpy(file.data() + dynoff, entries, sizeof entries);
  const uint32_t hash[4] = {1, 0xffffffffU, 0, 0};
  std::memcpy(file.data() + hashoff, hash, sizeof hash);
  std::memcpy(file.data() + stroff, strings.data(), strings.size());
  for (size_t i = 1; i < 4096; ++i) {
    ElfW(Sym) sym{};
    sym.st_shndx = 1; // defined, so its (empty) name is read
    std::memcpy(file.data() + symoff + (i * sizeof sym), &sym, sizeof sym);
  }
  return file;
}

struct CraftedCase {
  const char *name;
  size_t loads;
  const char *says;
};

class CraftedElf : public Check,
                   public ::testing::WithParamInterface<CraftedCase> {};

// A root-owned file beside the module whose headers claim more than any
// shared object holds: read in time bounded by its size, and named.
TEST_P(CraftedElf, BesideTheModuleIsNamedMalformedAtOnce) {
  const CraftedCase &c = GetParam();
  const std::string crafted = plugin_dir() + "/crafted.so";
  write_file(crafted, crafted_elf(c.loads));
  ASSERT_EQ(chmod(crafted.c_str(), 0644), 0);
  Agent agent;
  agent.start();
  agent.point_clients_here();
  const Report r = run_check();
  std::printf("the check took %.0f ms with a %ju-byte file of %zu PT_LOAD "
              "headers\n",
              r.run.millis, static_cast<uintmax_t>(fs::file_size(crafted)),
              c.loads);
  EXPECT_EQ(r.exit_code(), 1) << r.run.output;
  const Line module = r.line("module");
  EXPECT_EQ(module.status, "FAIL") << r.run.output;
  EXPECT_THAT(module.text, HasSubstr(crafted + " is malformed: "))
      << r.run.output;
  EXPECT_THAT(module.text, HasSubstr(c.says)) << r.run.output;
  EXPECT_EQ(r.line("first accept").status, "skip") << r.run.output;
  // It ends, where reading each symbol through every header never did.
  EXPECT_LT(r.run.millis, 20000) << r.run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Files, CraftedElf,
    ::testing::Values(CraftedCase{"ManyOverlappingLoadHeaders", 20000,
                                  "20000 PT_LOAD program headers"},
                      CraftedCase{
                          "HashTableClaimingTooManySymbols", 2,
                          "its symbol hash table claims 4294967295 symbols"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Check, ModuleWhoseConstructorNeverReturnsIsAFailWithinTheLimit) {
  fs::copy_file(QRL_FIXTURE_HANGING, installed_module(),
                fs::copy_options::overwrite_existing);
  Agent agent;
  agent.start();
  agent.point_clients_here();
  const Report r = run_check();
  EXPECT_EQ(r.exit_code(), 1) << r.run.output;
  const Line module = r.line("module");
  EXPECT_EQ(module.status, "FAIL") << r.run.output;
  EXPECT_THAT(module.text, HasSubstr("did not return within 10 s"))
      << r.run.output;
  EXPECT_EQ(r.line("agent session as root").status, "skip") << r.run.output;
  EXPECT_LT(r.run.millis, 30000) << r.run.output;
}

} // namespace
} // namespace qrl_e2e
