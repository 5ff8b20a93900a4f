// Runs a fuzz target's checks once over every input in the given files and
// directories (the committed seeds and the kept crash inputs), so that the
// ordinary and the sanitized builds replay them without libFuzzer.
// A directory that does not exist counts as empty.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace fs = std::filesystem;

int main(int argc, char **argv) {
  if (argc < 2) {
    (void)std::fprintf(stderr, "usage: %s FILE-OR-DIR...\n", argv[0]);
    return 2;
  }
  LLVMFuzzerInitialize(&argc, &argv);
  std::vector<fs::path> inputs;
  for (int a = 1; a < argc; ++a) {
    const fs::path arg = argv[a];
    std::error_code ec;
    if (fs::is_directory(arg, ec)) {
      for (const auto &entry : fs::directory_iterator(arg))
        if (entry.is_regular_file())
          inputs.push_back(entry.path());
    } else if (fs::exists(arg, ec)) {
      inputs.push_back(arg);
    }
  }
  std::sort(inputs.begin(), inputs.end());
  if (inputs.empty()) {
    (void)std::fprintf(stderr, "no inputs found: give the seed corpus "
                               "directory (tests/fuzz/corpus/<target>)\n");
    return 1;
  }
  for (const fs::path &path : inputs) {
    std::error_code ec;
    const auto size = static_cast<size_t>(fs::file_size(path, ec));
    // In a block of exactly the input's size, as libFuzzer hands it over.
    auto block = std::make_unique<uint8_t[]>(size);
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char *>(block.get()),
            static_cast<std::streamsize>(size));
    if (ec || !in) {
      (void)std::fprintf(stderr, "cannot read %s\n", path.c_str());
      return 1;
    }
    LLVMFuzzerTestOneInput(block.get(), size);
  }
  (void)std::printf("%zu inputs replayed, all checks held\n", inputs.size());
  return 0;
}
