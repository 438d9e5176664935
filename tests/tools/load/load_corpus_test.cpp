// ombrix-load's corpus and its logins: the bench corpus with one file in 50 made larger
// than 4 GiB (a 64-bit Size tag) for servers that take them and left exactly as it is
// for others, the capability tag of every login and the server's answer to it.
#include "tools/load/load_corpus.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "server/records/meta.h"
#include "server/records/meta_tag.h"
#include "tools/bench/bench_corpus.h"
#include "tools/client/file_size.h"
#include "tools/load/swarm_support.h"

namespace {

std::string tagsText(Meta& record) {
  std::string text;
  for (PtrList::Node* n = record.tags().head(); n->item; n = n->next) {
    auto* tag = static_cast<MetaTag*>(n->item);
    char value[64] = {};
    const char* shown = tag->valueText(value, sizeof value);
    text += std::string(tag->name().c_str()) + "/" + std::to_string(tag->type()) + "=" +
            (shown ? shown : "") + ";";
  }
  return text;
}

TEST(LoadCorpusTest, OneFileInFiftyIsLargeAndTheRestIsTheBenchCorpus) {
  fillTagTable();
  int large = 0;
  for (uint32_t n = 0; n < 1000; ++n) {
    std::unique_ptr<Meta> bench(bench::makeRecord(n));
    std::unique_ptr<Meta> plain(load::makeLoadRecord(n, false));
    std::unique_ptr<Meta> wide(load::makeLoadRecord(n, true));
    // Without large files every byte is the corpus's.
    ASSERT_EQ(load::networkForm(*plain), load::networkForm(*bench)) << n;
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(wide->hash()), 16),
              std::string(reinterpret_cast<const char*>(bench->hash()), 16))
        << n;
    if (!load::isLargeRecord(n)) {
      ASSERT_EQ(load::networkForm(*wide), load::networkForm(*bench)) << n;
      continue;
    }
    ++large;
    EXPECT_EQ(n % 50, 49u);
    ASSERT_TRUE(hasWideSize(*wide)) << n;
    uint64_t benchSize = 0, wideSize = 0;
    ASSERT_TRUE(fileSize(*bench, benchSize));
    ASSERT_TRUE(fileSize(*wide, wideSize));
    EXPECT_EQ(wideSize, (uint64_t{1} << 32) + benchSize) << n;
    // The Size tag keeps its place; every other tag is the corpus's.
    std::string expected = tagsText(*bench);
    const std::string oldSize = std::string(tagIdText(kTagSize)) + "/3=" + std::to_string(benchSize) + ";";
    const size_t at = expected.find(oldSize);
    ASSERT_NE(at, std::string::npos) << expected;
    expected.replace(at, oldSize.size(),
                     std::string(tagIdText(kTagSize)) + "/11=" + std::to_string(wideSize) + ";");
    EXPECT_EQ(tagsText(*wide), expected) << n;
  }
  EXPECT_EQ(large, 20);
}

TEST(LoadCorpusTest, LoginsAnnounceLargeFilesAndReadTheServersAnswer) {
  fillTagTable();
  Meta login;
  load::announceLargeFiles(login);
  // Kind 3, name 0x20, the value 0x100.
  EXPECT_EQ(load::networkForm(login).substr(26), std::string("\x03\x01\x00\x20\x00\x01\x00\x00", 8));

  struct Case {
    std::string idFields;
    bool largeFiles;
  };
  const std::string id("\x7f\x00\x00\x01", 4);
  const Case cases[] = {
      {id, false},                                       // no flags
      {id + std::string("\x00\x01\x00\x00", 4), true},   // 0x100
      {id + std::string("\x01\x01\x00\x00", 4), true},   // 0x101
      {id + std::string("\x01\x00\x00\x00", 4), false},  // compression alone
      {id + std::string("\x00\x01\x00", 3), false},      // a flags field cut short
  };
  for (const Case& c : cases)
    EXPECT_EQ(load::serverTakesLargeFiles(c.idFields), c.largeFiles) << c.idFields.size();
}

}  // namespace
