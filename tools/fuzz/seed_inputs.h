// The seed inputs of the fuzz targets: small valid byte strings built here (and a few
// large frames, built rather than stored), which fuzz_seeds writes out for fuzzing runs
// and the replay driver plays beside each checked-in corpus.
#pragma once
#include <map>
#include <string>
#include <vector>

namespace fuzz {

// Every target's seeds, by target name.
std::map<std::string, std::vector<std::string>> seedInputs();
// The seeds of one target (none for a name without seeds).
std::vector<std::string> seedInputsOf(const std::string& target);

}  // namespace fuzz
