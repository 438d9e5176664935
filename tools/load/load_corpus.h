// The records ombrix-load publishes: the index benchmarks' corpus (bench::makeRecord)
// with one record in kLargeEvery (numbers n with n % kLargeEvery == kLargeEvery - 1)
// made a file of 4 GiB and more: its Size tag, in the same place, is a 64-bit one holding
// 2^32 plus the corpus' size. Hashes, names, the other tags and their order stay the
// corpus' own; for a server that does not take large files every record is the corpus'
// exactly. Plain functions, any thread once the tag table is filled.
#pragma once
#include <cstdint>

class FileList;
class Meta;

namespace load {

constexpr uint32_t kLargeEvery = 50;

// Record n is one of the large files.
bool isLargeRecord(uint32_t n);
// A new record for number n (the caller owns it); largeFiles: the server takes them.
Meta* makeLoadRecord(uint32_t n, bool largeFiles);
// Appends records first..first+count-1 to list (which then owns them).
void appendLoadRecords(FileList& list, uint32_t first, uint32_t count, bool largeFiles);

}  // namespace load
