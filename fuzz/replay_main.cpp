// Runs a fuzz target over saved inputs, without libFuzzer: each argument is
// a file or a folder of files; a folder that does not exist holds none. Built with the normal compiler, this puts the
// seed corpus and every reproducer into the test suite; a violated
// invariant traps and fails the test.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace {

std::vector<std::filesystem::path> inputs_in(const std::filesystem::path &path) {
  if (!std::filesystem::exists(path))
    return {};
  if (!std::filesystem::is_directory(path))
    return {path};
  std::vector<std::filesystem::path> files;
  for (const auto &entry : std::filesystem::directory_iterator(path))
    if (entry.is_regular_file())
      files.push_back(entry.path());
  std::sort(files.begin(), files.end()); // the same order on every run
  return files;
}

} // namespace

int main(int argc, char **argv) {
  if (LLVMFuzzerInitialize != nullptr)
    LLVMFuzzerInitialize(&argc, &argv);
  unsigned replayed = 0;
  for (int i = 1; i < argc; i++) {
    for (const auto &file : inputs_in(argv[i])) {
      std::ifstream stream(file, std::ios::binary);
      if (!stream) {
        std::fprintf(stderr, "cannot read %s\n", file.c_str());
        return 1;
      }
      const std::vector<char> bytes{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
      std::printf("%s\n", file.c_str());
      std::fflush(stdout); // the input that traps is the last one named
      LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
      replayed++;
    }
  }
  std::printf("%u inputs replayed\n", replayed);
  return replayed > 0 ? 0 : 1;
}
