// Tags read from arbitrary bytes: every tag that reads must write back to exactly
// byteSize bytes, read again to the same tag, clone to the same bytes, and give value
// texts that stay inside the buffers they are given.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "server/records/meta_tag.h"
#include "tools/fuzz/fuzz_support.h"

namespace {

std::string written(MetaTag& tag) {
  fuzz::GrowingStream out;
  FUZZ_CHECK(tag.toBytes(out.stream()));
  return out.bytes();
}

void checkValueTexts(const MetaTag& tag) {
  if (tag.type() == kTagKindString) {
    // Exact-size heap buffers, so a write past the end is caught.
    for (uint32_t size : {1u, 2u, 4u, 255u}) {
      std::vector<char> buffer(size);
      const char* text = tag.valueText(buffer.data(), size);
      if (text != nullptr) FUZZ_CHECK(std::strlen(text) < size);
    }
  } else {
    std::vector<char> buffer(33);
    FUZZ_CHECK(tag.valueText(buffer.data(), 33) == buffer.data());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::setUp();
  i4_buffer_file in = fuzz::readStream(data, size);
  for (int i = 0; i < 64; ++i) {
    const uint32_t start = in.tell();
    std::unique_ptr<MetaTag> tag(makeTagFromBytes(in));
    if (!tag) break;
    FUZZ_CHECK(in.tell() > start);
    FUZZ_CHECK(tag->type() >= kTagKindHash && tag->type() <= kTagKindInt);
    FUZZ_CHECK(tag->id() >= 0 && tag->id() <= 255);

    const std::string bytes = written(*tag);
    FUZZ_CHECK(tag->byteSize() == bytes.size());

    i4_buffer_file again = fuzz::readStream(bytes);
    std::unique_ptr<MetaTag> reread(makeTagFromBytes(again));
    FUZZ_CHECK(reread != nullptr);
    FUZZ_CHECK(again.tell() == bytes.size());
    FUZZ_CHECK(reread->type() == tag->type());
    FUZZ_CHECK(reread->id() == tag->id());
    FUZZ_CHECK(written(*reread) == bytes);

    std::unique_ptr<MetaTag> copy(tag->clone());
    FUZZ_CHECK(copy->id() == tag->id());
    FUZZ_CHECK(written(*copy) == bytes);
    FUZZ_CHECK(copy->byteSize() == tag->byteSize());

    (void)getName(*tag);
    checkValueTexts(*tag);
    // A string tag set from its own text must not read the text it frees.
    if (tag->type() == kTagKindString) {
      tag->setValue(tag->valuePtr());
      FUZZ_CHECK(written(*tag) == bytes);
    }
  }
  return 0;
}
