// The file index the fuzz targets that serve clients install for each input. Building an
// index and taking it apart costs milliseconds (its first arena chunk is made, filled
// and unmapped each time), which held those targets to a few hundred runs a second, so
// one index of each kind (plain or keyword, each filter text) is made once and kept.
// An input leaves its index empty, as its clients withdraw what they published when
// they go; when the emptied index's tables and arenas are not as they were after its
// warm-up, it is initialised and warmed up again, so every input starts from the same
// state. Fresh indexes, one per input as before, remain for the twin runs that compare
// the two. Single-threaded, like the targets.
#pragma once
#include <cstdint>

class FileIndex;

namespace fuzz {

// Installs (setFileIndex) the index of that kind for one input, keyword or plain, with
// the filter text in force (null: none); fresh makes a new one instead of the kept one.
FileIndex& installIndex(bool keyword, const char* filter, bool fresh = false);
// Takes the input's index out again. The input must have emptied it; a kept one is
// then put back as the next input must find it.
void uninstallIndex();

// Inputs that had a kept index, and how many of them left it to be initialised again.
struct IndexReuse {
  uint64_t inputs = 0;
  uint64_t initialised = 0;
};
IndexReuse indexReuse();

}  // namespace fuzz
