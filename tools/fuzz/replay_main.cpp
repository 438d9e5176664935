// The replay driver of a fuzz target built without libFuzzer: feeds the target's
// entry point its seeds (seed_inputs.h, the target named by the program's name less
// "_replay"), then every file of the directories (or the files) named on the command
// line, in name order, each as one input, twice where the target compares a second run on
// fresh state (fuzz::twinRuns). A failed check ends the process, which fails the test
// that runs it. Usage: <target>_replay <corpus directory or file>...
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/fuzz/fuzz_support.h"
#include "tools/fuzz/seed_inputs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

void collect(const std::string& path, std::vector<std::string>& files) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return;
  if (!S_ISDIR(info.st_mode)) {
    files.push_back(path);
    return;
  }
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return;
  while (dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') collect(path + "/" + entry->d_name, files);
  ::closedir(dir);
}

// The target's name, from the program's.
std::string targetName(const char* program) {
  std::string name = program;
  const size_t slash = name.rfind('/');
  if (slash != std::string::npos) name.erase(0, slash + 1);
  const std::string suffix = "_replay";
  if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
    name.resize(name.size() - suffix.size());
  return name;
}

}  // namespace

// The targets' custom mutators hand part of their work to libFuzzer's own mutation;
// nothing is mutated here.
extern "C" size_t LLVMFuzzerMutate(uint8_t*, size_t size, size_t) { return size; }

int main(int argc, char** argv) {
  fuzz::setTwinRuns(true);
  const std::vector<std::string> seeds = fuzz::seedInputsOf(targetName(argv[0]));
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) collect(argv[i], files);
  std::sort(files.begin(), files.end());
  if (files.empty() && seeds.empty()) {
    std::fprintf(stderr, "no inputs found\n");
    return 1;
  }
  for (const std::string& seed : seeds)
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(seed.data()), seed.size());
  for (const std::string& file : files) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  std::printf("%zu seeds and %zu inputs replayed\n", seeds.size(), files.size());
  return 0;
}
