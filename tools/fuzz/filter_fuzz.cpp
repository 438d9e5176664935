// Filter texts (a settings value: the bytes up to the first zero byte). A filter that
// parses must give a tree that judges the fixed records the same as its Filter does,
// prints within its buffer, and writes to byteSize bytes that read back as a search
// request to the same tree (filters stay within the nesting a request may have).
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "server/records/meta.h"
#include "server/search/filter.h"
#include "server/search/search.h"
#include "server/search/search_node.h"
#include "tools/fuzz/fuzz_support.h"

namespace {

std::string written(SearchNode& node) {
  fuzz::GrowingStream out;
  FUZZ_CHECK(node.toBytes(out.stream()));
  return out.bytes();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::setUp();
  const std::string text(reinterpret_cast<const char*>(data),
                         strnlen(reinterpret_cast<const char*>(data), size));

  std::unique_ptr<SearchNode> term(parseTerm(text.c_str()));
  if (term) FUZZ_CHECK(term->byteSize() == written(*term).size());

  Search* parsed = parseFilter(text.c_str());
  if (!parsed) return 0;
  Filter filter(parsed);
  SearchNode* root = parsed->root();
  FUZZ_CHECK(root != nullptr);

  const std::string bytes = written(*root);
  FUZZ_CHECK(root->byteSize() == bytes.size());
  i4_buffer_file in = fuzz::readStream(bytes);
  std::unique_ptr<SearchNode> reread(readSearchNode(in));
  FUZZ_CHECK(reread != nullptr);
  FUZZ_CHECK(written(*reread) == bytes);

  for (const auto& record : fuzz::sampleRecords()) {
    const bool verdict = filter.matches(*record);
    FUZZ_CHECK(root->matches(*record) == verdict);
    FUZZ_CHECK(fuzz::referenceMatches(*root, *record) == verdict);
    FUZZ_CHECK(reread->matches(*record) == verdict);
  }
  for (uint32_t size : {1u, 10u, 256u}) {
    std::vector<char> buffer(size, 'z');
    filter.print(buffer.data(), size);
    FUZZ_CHECK(std::strlen(buffer.data()) < size);
  }
  return 0;
}
