// Writes the seed inputs of every fuzz target (seed_inputs.h), so no binary corpus lives
// in the repository. Usage: fuzz_seeds <directory>; each target's seeds go to
// <directory>/<target>/ (created when missing).
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tools/fuzz/seed_inputs.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1];
  ::mkdir(root.c_str(), 0755);
  for (const auto& [target, inputs] : fuzz::seedInputs()) {
    const std::string dir = root + "/" + target;
    ::mkdir(dir.c_str(), 0755);
    for (size_t i = 0; i < inputs.size(); ++i) {
      const std::string path = dir + "/seed-" + std::to_string(i);
      FILE* f = std::fopen(path.c_str(), "wb");
      if (f == nullptr || std::fwrite(inputs[i].data(), 1, inputs[i].size(), f) != inputs[i].size()) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
      }
      std::fclose(f);
    }
  }
  return 0;
}
