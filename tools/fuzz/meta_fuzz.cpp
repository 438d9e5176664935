// File records read from arbitrary bytes in the network or the disk form (the first
// byte chooses): a record that reads must write back in the same form to bytes that
// read again to the same bytes, copy and print safely, and keep its tag operations
// sound on whatever tags it arrived with.
#include <cstdint>
#include <memory>
#include <string>

#include "server/records/meta.h"
#include "server/records/meta_tag.h"
#include "tools/fuzz/fuzz_support.h"

namespace {

std::string written(Meta& record, bool disk) {
  fuzz::GrowingStream out;
  FUZZ_CHECK(disk ? record.toDisk(out.stream()) : record.toNetwork(out.stream()));
  return out.bytes();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::setUp();
  if (size < 1) return 0;
  const bool disk = data[0] & 1;
  i4_buffer_file in = fuzz::readStream(data + 1, size - 1);
  Meta record;
  if (!(disk ? record.fromDisk(in) : record.fromNetwork(in))) return 0;

  const std::string bytes = written(record, disk);
  // byteSize reserves packet space for the network form.
  if (!disk) FUZZ_CHECK(record.byteSize() >= bytes.size());
  Meta reread;
  i4_buffer_file again = fuzz::readStream(bytes);
  FUZZ_CHECK(disk ? reread.fromDisk(again) : reread.fromNetwork(again));
  FUZZ_CHECK(again.tell() == bytes.size());
  FUZZ_CHECK(written(reread, disk) == bytes);

  Meta copy;
  copy.copyFrom(&record);
  FUZZ_CHECK(written(copy, false) == written(record, false));
  record.print();

  // What the index and the server records do to a record that arrived from outside.
  const int32_t value = static_cast<int32_t>(size);
  for (int32_t id : {kTagName, kTagSize, kTagPartHash, kTagAvailability, kTagIp}) {
    const uint32_t kind = tagTableEntry(id).kind;
    if (kind == kTagKindInt) {
      record.setTagById(id, &value);
      FUZZ_CHECK(record.getIntTag(tagIdText(id)) == value);
    } else if (kind == kTagKindString) {
      record.setTagById(id, "text");
    } else {
      uint8_t hash[16] = {1};
      record.setTagById(id, hash);
    }
    FUZZ_CHECK(record.findTag(tagIdText(id)) != nullptr);
    FUZZ_CHECK(record.findTag(tagIdText(id))->type() == kind);
  }
  record.setTag("users", &value, kTagKindInt);
  FUZZ_CHECK(record.getIntTag("users") == value);
  record.removeTag(tagIdText(kTagName));
  (void)written(record, disk);
  return 0;
}
