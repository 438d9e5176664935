// Search trees read from arbitrary bytes, judged against a few fixed records and one
// record read from the bytes that follow the tree. A tree that reads must write to
// exactly byteSize bytes that read back to the same tree, clone to the same bytes and
// judgements, judge as the node kinds' rules say, print within any buffer size, and survive taking out its
// keyword.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "server/records/meta.h"
#include "server/search/search.h"
#include "server/search/search_node.h"
#include "tools/fuzz/fuzz_support.h"

namespace {

std::string written(SearchNode& node) {
  fuzz::GrowingStream out;
  FUZZ_CHECK(node.toBytes(out.stream()));
  return out.bytes();
}

void checkPrint(const SearchNode& node, const Search& search) {
  for (uint32_t size : {1u, 7u, 64u, 4096u}) {
    std::vector<char> buffer(size, 'z');
    buffer[0] = 0;
    node.print(buffer.data(), size);
    FUZZ_CHECK(std::strlen(buffer.data()) < size);
    std::vector<char> whole(size, 'z');
    search.print(whole.data(), size);
    FUZZ_CHECK(std::strlen(whole.data()) < size);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::setUp();
  i4_buffer_file in = fuzz::readStream(data, size);
  std::unique_ptr<SearchNode> node(readSearchNode(in));
  if (!node) return 0;

  std::vector<Meta*> records;
  for (const auto& r : fuzz::sampleRecords()) records.push_back(r.get());
  Meta extra;
  if (extra.fromNetwork(in)) records.push_back(&extra);

  const std::string bytes = written(*node);
  FUZZ_CHECK(node->byteSize() == bytes.size());
  i4_buffer_file again = fuzz::readStream(bytes);
  std::unique_ptr<SearchNode> reread(readSearchNode(again));
  FUZZ_CHECK(reread != nullptr);
  FUZZ_CHECK(again.tell() == bytes.size());
  FUZZ_CHECK(written(*reread) == bytes);

  std::unique_ptr<SearchNode> copy(node->clone());
  FUZZ_CHECK(written(*copy) == bytes);
  FUZZ_CHECK(copy->weight() == node->weight());
  for (Meta* record : records) {
    const bool verdict = node->matches(*record);
    FUZZ_CHECK(fuzz::referenceMatches(*node, *record) == verdict);
    FUZZ_CHECK(copy->matches(*record) == verdict);
    FUZZ_CHECK(reread->matches(*record) == verdict);
  }

  // The keyword index's path: a Search over the tree gives up one word.
  Search search;
  search.setRoot(copy.release());
  checkPrint(*node, search);
  const char* taken = search.getKeyword();  // null when no word came out
  const std::string keyword = taken ? taken : "";
  FUZZ_CHECK(search.root() != nullptr);
  FUZZ_CHECK(keyword.size() < 256);
  FUZZ_CHECK(keyword.find(' ') == std::string::npos);
  for (Meta* record : records) (void)search.matches(*record);
  std::vector<char> buffer(512);
  search.print(buffer.data(), static_cast<uint32_t>(buffer.size()));
  // Once a keyword is out, asking again gives it again and leaves the tree alone.
  if (!keyword.empty()) {
    const std::string tree = written(*search.root());
    FUZZ_CHECK(keyword == search.getKeyword());
    FUZZ_CHECK(written(*search.root()) == tree);
  }
  return 0;
}
