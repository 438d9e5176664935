// File lists and server lists read from arbitrary bytes, in the network or the disk
// form (the first byte chooses the list kind and the form). Whatever reads is written
// again: that form must read back to the same records and write to the same bytes,
// a list copy must send like its original, and a failed read must keep only whole
// records. Server records are refreshed on every read, so they are compared from the
// first re-write on.
#include <cstdint>
#include <memory>
#include <string>

#include "server/records/file_list.h"
#include "server/records/server_list.h"
#include "tools/fuzz/fuzz_support.h"

namespace {

std::unique_ptr<FileList> makeList(bool servers) {
  if (servers) return std::make_unique<ServerList>();
  return std::make_unique<FileList>();
}

std::string written(FileList& list, bool disk) {
  fuzz::GrowingStream out;
  FUZZ_CHECK(disk ? list.toDisk(out.stream()) : list.toNetwork(out.stream()));
  return out.bytes();
}

bool readList(FileList& list, bool disk, i4_buffer_file& in) {
  return disk ? list.fromDisk(in) : list.fromNetwork(in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::setUp();
  if (size < 1) return 0;
  const bool disk = data[0] & 1;
  const bool servers = data[0] & 2;
  i4_buffer_file in = fuzz::readStream(data + 1, size - 1);

  std::unique_ptr<FileList> list = makeList(servers);
  const bool ok = readList(*list, disk, in);
  // Whole records only, read or not: they must write out cleanly.
  const std::string first = written(*list, disk);
  if (!disk) FUZZ_CHECK(list->byteSize() >= first.size());
  if (!ok) {
    list->deleteAll();
    return 0;
  }

  std::unique_ptr<FileList> reread = makeList(servers);
  i4_buffer_file again = fuzz::readStream(first);
  FUZZ_CHECK(readList(*reread, disk, again));
  FUZZ_CHECK(again.tell() == first.size());
  FUZZ_CHECK(reread->count() == list->count());
  const std::string second = written(*reread, disk);
  if (!servers) FUZZ_CHECK(second == first);

  std::unique_ptr<FileList> third = makeList(servers);
  i4_buffer_file last = fuzz::readStream(second);
  FUZZ_CHECK(readList(*third, disk, last));
  FUZZ_CHECK(written(*third, disk) == second);

  std::unique_ptr<FileList> copy = makeList(servers);
  copy->copyFrom(reread.get());
  FUZZ_CHECK(copy->count() == reread->count());
  // A copy leaves the disk word behind, so it is compared in the network form.
  FUZZ_CHECK(written(*copy, false) == written(*reread, false));

  // Adding every record again finds each one present.
  for (PtrList::Node* n = reread->records().head(); n->item; n = n->next) {
    auto* record = static_cast<Meta*>(n->item);
    FUZZ_CHECK(copy->addIfNew(record));
  }

  list->deleteAll();
  reread->deleteAll();
  third->deleteAll();
  copy->deleteAll();
  return 0;
}
