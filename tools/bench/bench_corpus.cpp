/*
 * Derives a whole record from its number by hashing: bits of the hash choose the number of words,
 * the words, the type and the size. Words come from a table built on first use, whose running
 * weights turn a hash into a rank. makeRecord fills the tag table before setting tags by id, and
 * appendRecords passes it consecutive numbers. The memory readings stand apart from the corpus and
 * can be taken at any time.
 */
#include "tools/bench/bench_corpus.h"

#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "server/records/file_list.h"
#include "server/records/huge_chunks.h"
#include "server/records/meta.h"
#include "server/records/meta_tag.h"

namespace bench {
namespace {

// 16 syllables give 256 distinct two-syllable words.
const char* const kSyllables[16] = {"ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo",
                                    "ba", "de", "fu", "go", "hi", "ja", "pe", "zu"};
// Parallel to kFormats: one index picks both, so entry 1 pairs "Video" with "avi". Keep the order
// in step.
const char* const kTypes[4] = {"Audio", "Video", "Image", "Pro"};
const char* const kFormats[4] = {"mp3", "avi", "jpg", "zip"};

uint64_t mix(uint64_t x) {  // splitmix64: a fixed, well-spread function of x
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

struct Vocabulary {
  std::vector<std::string> words;
  std::vector<double> cumulative;  // rank weights 1/(rank+1), summed and normalised
  Vocabulary() {
    double sum = 0;
    for (int rank = 0; rank < kVocabularySize; ++rank) {
      // Spread the ranks over the syllable grid so frequent words do not share a start.
      int code = (rank * 37) % kVocabularySize;
      // 37 is odd, so the codes of 256 ranks are all different and no word repeats. Rank 1 has
      // code 37: 37 % 16 = 5 and 37 / 16 = 2 give "sami".
      words.push_back(std::string(kSyllables[code % 16]) + kSyllables[code / 16]);
      sum += 1.0 / (rank + 1);
      cumulative.push_back(sum);
    }
    for (double& c : cumulative) c /= sum;
  }
  // Binary search for the first rank whose running weight exceeds u. The weights sum to about
  // 6.12, so rank 0 ends near 0.163 and rank 1 near 0.245: u = 0.2 gives rank 1. The last entry is
  // exactly 1 and u stays below it, so a rank is always found.
  int pick(uint64_t random) const {
    double u = static_cast<double>(random >> 11) / 9007199254740992.0;  // [0, 1)
    int lo = 0, hi = kVocabularySize - 1;
    while (lo < hi) {
      int mid = (lo + hi) / 2;
      if (cumulative[mid] > u)
        hi = mid;
      else
        lo = mid + 1;
    }
    return lo;
  }
};

const Vocabulary& vocabulary() {
  static const Vocabulary v;
  return v;
}

}  // namespace

const std::string& vocabularyWord(int rank) { return vocabulary().words.at(rank); }

const char* missingWord() { return "quixotry"; }

uint32_t clientOf(uint32_t n) { return 0x01000000u + n / kRecordsPerClient; }

Meta* makeRecord(uint32_t n) {
  fillTagTable();
  uint64_t r = mix(n);
  uint8_t hash[16];
  uint64_t h2 = mix(r);
  std::memcpy(hash, &r, 8);
  std::memcpy(hash + 8, &h2, 8);

  std::string name;
  const int words = 3 + static_cast<int>(r % 3);  // 3 to 5 words
  for (int i = 0; i < words; ++i) {
    if (i) name += ' ';
    name += vocabulary().words[vocabulary().pick(mix(r + 1 + i))];
  }
  const int kind = static_cast<int>((r >> 8) % 4);
  name += '.';
  name += kFormats[kind];

  Meta* meta = new Meta;
  meta->setHash(hash);
  meta->setClientId(clientOf(n));
  meta->setPort(4662);
  meta->setName(name.c_str());
  // At most 700000999, which fits the signed 32 bits.
  int32_t size = static_cast<int32_t>(1000 + (h2 % 700000000));
  meta->setTagById(kTagSize, &size);
  meta->setTagById(kTagType, kTypes[kind]);
  meta->setTagById(kTagFormat, kFormats[kind]);
  return meta;
}

void appendRecords(FileList& list, uint32_t first, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) list.append(makeRecord(first + i));
}

size_t heapInUse() {
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd + HugeChunks::mappedBytes() + HugeChunks::spareBytes();
}

size_t residentBytes() {
  FILE* status = std::fopen("/proc/self/status", "r");
  // An unreadable status file gives 0, as does one without a VmRSS line.
  if (!status) return 0;
  char line[256];
  size_t kb = 0;
  while (std::fgets(line, sizeof line, status))
    if (std::sscanf(line, "VmRSS: %zu kB", &kb) == 1) break;
  std::fclose(status);
  return kb * 1024;
}

}  // namespace bench
