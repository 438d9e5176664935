// The published records the index benchmarks work on: file names of a few words drawn
// from a fixed 256-word vocabulary (rank-weighted, so some words are common and some
// rare), with size, type and format tags, every record made from its number alone so
// each run and each index kind sees the same corpus. Also the heap and RSS readings
// used for memory per record. One thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

class FileList;
class Meta;

namespace bench {

constexpr int kVocabularySize = 256;
// Records per publishing client (one offer of files each).
constexpr uint32_t kRecordsPerClient = 100;

// Word `rank` of the vocabulary (0 is the most frequent, kVocabularySize-1 the rarest).
const std::string& vocabularyWord(int rank);
// A word that no record carries.
const char* missingWord();

// The client that publishes record n: a high ID, kRecordsPerClient records each.
uint32_t clientOf(uint32_t n);
// A new record for number n (the caller owns it): its hash, client, port, tags.
Meta* makeRecord(uint32_t n);
// Appends records first..first+count-1 to list (which then owns them).
void appendRecords(FileList& list, uint32_t first, uint32_t count);

// Bytes of heap in use (malloc's own count, chunk overhead included) and of the
// index chunks mapped on their own.
size_t heapInUse();
// Resident set size of this process in bytes (VmRSS of /proc/self/status).
size_t residentBytes();

}  // namespace bench
