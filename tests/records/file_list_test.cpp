// File lists: both forms, partial reads, the list operations, files, and saveList over
// locked and plain lists.
#include "server/records/file_list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "i4min/file/buffer_file.h"
#include "i4min/memory/malloc4.h"
#include "support/byte_capture.h"
#include "support/recording_channel.h"
#include "support/temp_dir.h"

namespace {

// The hash is `first` followed by fifteen zero bytes, so records made with different `first`
// values count as different files. The caller owns the result until it is appended to a list that
// will delete it.
Meta* record(uint8_t first, const char* name) {
  auto* m = new Meta;
  uint8_t hash[16] = {first};
  m->setHash(hash);
  m->setName(name);
  return m;
}

// Owns the records of the lists it hands out.
struct Lists {
  // `deleteAll` destroys the records along with their entries, so a record must not sit in two of
  // these lists at the end of a test, or it is deleted twice. Records dropped by `clear` or
  // `copyFrom` are no longer reached from here and the test must delete them itself.
  ~Lists() {
    for (FileList* list : lists) {
      list->deleteAll();
      delete list;
    }
  }
  // The vector holds pointers, so a returned reference stays valid while later calls make it grow.
  // `make(3)` gives records whose hashes begin with 1, 2 and 3, all named "file".
  FileList& make(int records = 0) {
    lists.push_back(new FileList);
    for (int i = 0; i < records; ++i) lists.back()->append(record(static_cast<uint8_t>(i + 1), "file"));
    return *lists.back();
  }
  std::vector<FileList*> lists;
};

bool read(FileList& list, Bytes bytes, bool disk) {
  i4_buffer_file in(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
  return disk ? list.fromDisk(in) : list.fromNetwork(in);
}

class FileListTest : public ::testing::Test {
 protected:
  void SetUp() override { fillTagTable(); }
  // Declaration order matters: `channel_` is built before `scope_` takes its address and outlives
  // it, and `lists_` is destroyed first, while the channel is still there.
  RecordingChannel channel_;
  ScopedChannel scope_{&channel_};
  Lists lists_;
};

TEST_F(FileListTest, EmptyForms) {
  FileList& empty = lists_.make();
  EXPECT_EQ(capture([&](i4_file& s) { EXPECT_TRUE(empty.toNetwork(s)); }), (Bytes{0, 0, 0, 0}));
  // The disk form is the network form's four-byte count with a mark byte, 0x0E, in front.
  // `byteSize` answers for the network form, hence 4 and not 5.
  EXPECT_EQ(capture([&](i4_file& s) { EXPECT_TRUE(empty.toDisk(s)); }), (Bytes{0x0E, 0, 0, 0, 0}));
  EXPECT_EQ(empty.byteSize(), 4u);
}

TEST_F(FileListTest, RoundTripsBothForms) {
  FileList& source = lists_.make(3);
  for (bool disk : {false, true}) {
    Bytes bytes = capture([&](i4_file& s) { EXPECT_TRUE(disk ? source.toDisk(s) : source.toNetwork(s)); });
    FileList& back = lists_.make();
    ASSERT_TRUE(read(back, bytes, disk));
    ASSERT_EQ(back.count(), 3);
    // Index 2 is the third record, so its hash beginning with 3 shows that loading keeps the
    // order.
    EXPECT_EQ(static_cast<Meta*>(back.records().get(2))->hash()[0], 3);
    EXPECT_EQ(capture([&](i4_file& s) { disk ? back.toDisk(s) : back.toNetwork(s); }), bytes);
    if (!disk) {
      // `byteSize` is not the exact length: it comes out 6 bytes higher per record, 18 for these
      // three.
      EXPECT_EQ(source.byteSize(), bytes.size() + 3 * 6);
    }
  }
}

TEST_F(FileListTest, WrongMarkLoadsNothingSilently) {
  FileList& list = lists_.make();
  EXPECT_FALSE(read(list, {0x0F, 0, 0, 0, 0}, true));
  EXPECT_EQ(list.count(), 0);
  // A wrong mark is refused without any message, unlike a stream that ends too early, which is
  // reported.
  EXPECT_TRUE(channel_.entries().empty());
}

TEST_F(FileListTest, StreamEndingInTheThirdRecordKeepsTheFirstTwo) {
  FileList& source = lists_.make(3);
  for (bool disk : {false, true}) {
    channel_.clear();
    Bytes bytes = capture([&](i4_file& s) { disk ? source.toDisk(s) : source.toNetwork(s); });
    // Five bytes are less than one record's 16-byte hash, so the cut falls inside the third record
    // while the count still says 3. The message then gives the announced count and the number
    // loaded: "#:3, n=2".
    bytes.resize(bytes.size() - 5);
    FileList& back = lists_.make();
    EXPECT_FALSE(read(back, bytes, disk));
    EXPECT_EQ(back.count(), 2);
    EXPECT_EQ(channel_.count("meta #:3, n=2\n"), 1);
    if (disk)
      EXPECT_EQ(channel_.texts(RecordingChannel::kMessage).back(), "ERROR: FileList::fromDisk()\n");
    else
      EXPECT_EQ(channel_.texts(RecordingChannel::kVerbose).back(), "ERROR: FileList::fromNetwork()\n");
  }
}

TEST_F(FileListTest, HugeCountReadsOnlyWhatIsThere) {
  FileList& source = lists_.make(2);
  Bytes bytes = capture([&](i4_file& s) { source.toNetwork(s); });
  // The first four bytes of the network form are the count. With all of them 0xFF it prints as -1,
  // yet both records load before the stream runs out, so the count must not be trusted for sizing
  // anything up front.
  bytes[0] = bytes[1] = bytes[2] = bytes[3] = 0xFF;
  FileList& back = lists_.make();
  EXPECT_FALSE(read(back, bytes, false));
  EXPECT_EQ(back.count(), 2);
  EXPECT_EQ(channel_.count("meta #:-1, n=2\n"), 1);
}

TEST_F(FileListTest, CorruptOneByteAtATimeNeverCrashes) {
  FileList& source = lists_.make(2);
  Bytes valid = capture([&](i4_file& s) { source.toDisk(s); });
  for (size_t i = 0; i < valid.size(); ++i) {
    for (uint8_t value : {0x00, 0x04, 0xFF}) {
      Bytes bytes = valid;
      bytes[i] = value;
      FileList& back = lists_.make();
      // A changed byte may still give a readable list, for instance inside a name, so either
      // result is accepted. What must hold is that a successful load yields no more records than
      // the two that were stored.
      if (read(back, bytes, true)) {
        EXPECT_LE(back.count(), 2) << "byte " << i;
      }
    }
  }
}

TEST_F(FileListTest, ListOperations) {
  FileList& list = lists_.make(2);
  // Same hash as the first record but another name: `addIfNew` goes by the hash. It returns true
  // when the file is already listed, and the record then stays the caller's to delete; on false
  // the list has taken it.
  Meta* duplicate = record(1, "again");
  EXPECT_TRUE(list.addIfNew(duplicate));
  delete duplicate;
  EXPECT_EQ(list.count(), 2);
  EXPECT_FALSE(list.addIfNew(record(9, "new")));
  EXPECT_EQ(list.count(), 3);

  uint8_t wanted[16] = {9};
  ASSERT_NE(list.findByHash(wanted), nullptr);
  EXPECT_STREQ(static_cast<const char*>(list.findByHash(wanted)->getTagValue("\x01")), "new");
  // Changing just the last byte must make the lookup fail, so all 16 bytes take part in the
  // comparison.
  wanted[15] = 1;
  EXPECT_EQ(list.findByHash(wanted), nullptr);

  list.setSource(0x01020304, 4662);
  // The walk ends at a node whose `item` is null, not at a null node.
  for (PtrList::Node* n = list.records().head(); n->item; n = n->next) {
    EXPECT_EQ(static_cast<Meta*>(n->item)->clientId(), 0x01020304u);
    EXPECT_EQ(static_cast<Meta*>(n->item)->port(), 4662);
  }

  FileList& copy = lists_.make(1);
  Meta* before = static_cast<Meta*>(copy.records().first());
  copy.copyFrom(&list);
  EXPECT_EQ(before->hash()[0], 1);  // emptied from the list, not destroyed
  delete before;
  ASSERT_EQ(copy.count(), 3);
  // The copies must be records of their own: `lists_` deletes the contents of both lists.
  EXPECT_NE(copy.records().first(), list.records().first());
  EXPECT_EQ(capture([&](i4_file& s) { copy.toNetwork(s); }), capture([&](i4_file& s) { list.toNetwork(s); }));

  FileList& handedOver = lists_.make(2);
  // The pointers are gathered before `clear`, since afterwards the list no longer leads to them.
  std::vector<Meta*> held;
  for (PtrList::Node* n = handedOver.records().head(); n->item; n = n->next)
    held.push_back(static_cast<Meta*>(n->item));
  handedOver.clear();
  EXPECT_EQ(handedOver.count(), 0);
  for (Meta* m : held) {
    EXPECT_STREQ(static_cast<const char*>(m->getTagValue("\x01")), "file");  // not destroyed
    delete m;
  }
}

TEST_F(FileListTest, SavesAndLoadsFiles) {
  TempDir dir;
  FileList& source = lists_.make(3);
  ASSERT_TRUE(source.saveToFile(dir.path("files.met").c_str()));
  std::string stored = dir.read("files.met");
  Bytes expected = capture([&](i4_file& s) { source.toDisk(s); });
  EXPECT_EQ(Bytes(stored.begin(), stored.end()), expected);

  FileList& back = lists_.make();
  ASSERT_TRUE(back.loadFromFile(dir.path("files.met").c_str()));
  EXPECT_EQ(back.count(), 3);
  EXPECT_FALSE(back.loadFromFile(dir.path("missing.met").c_str()));
  EXPECT_FALSE(source.saveToFile(dir.path("no/such/folder.met").c_str()));

  // The length is given because the text contains zero bytes; without it the string would end
  // after two. The file announces two records and holds none.
  dir.write("short.met", std::string("\x0E\x02\x00\x00\x00", 5));
  EXPECT_FALSE(back.loadFromFile(dir.path("short.met").c_str()));
}

TEST_F(FileListTest, SavingReplacesTheFileWholeOrNotAtAll) {
  TempDir dir;
  FileList& first = lists_.make(3);
  // The second list is shorter, so bytes left over from the first save would show up in the
  // comparison.
  FileList& second = lists_.make(1);
  const std::string path = dir.path("servers.met");
  ASSERT_TRUE(first.saveToFile(path.c_str()));
  const std::string before = dir.read("servers.met");
  ASSERT_TRUE(second.saveToFile(path.c_str()));
  Bytes expected = capture([&](i4_file& s) { second.toDisk(s); });
  const std::string after = dir.read("servers.met");
  EXPECT_EQ(Bytes(after.begin(), after.end()), expected);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp")) << "nothing is left beside it";

  // When the new list cannot be written beside the old one, the old one stays as it was.
  std::filesystem::create_directory(path + ".tmp");
  EXPECT_FALSE(first.saveToFile(path.c_str()));
  EXPECT_EQ(dir.read("servers.met"), after);
  // Makes the check above meaningful: had the failed save of `first` gone through, the file would
  // hold `before` again.
  EXPECT_NE(before, after);
}

// An item that writes one byte, or fails.
struct Item : Serializable {
  explicit Item(bool ok) : ok_(ok) {}
  bool write(i4_file& s) {
    // A failing item writes nothing, so the number of 0xAA bytes tells how many good items were
    // reached.
    if (ok_) write_8(s, 0xAA);
    return ok_;
  }
  bool toNetwork(i4_file& s) override { return write(s); }
  bool toDisk(i4_file& s) override { return write(s); }
  bool fromNetwork(i4_file&) override { return false; }
  bool fromDisk(i4_file&) override { return false; }
  uint32_t byteSize() override { return 1; }
  bool ok_;
};

TEST_F(FileListTest, SaveListStopsOnPlainListsAndGoesOnOverLockedOnes) {
  Item good(true), bad(false);
  PtrList plain;
  LockedPtrList locked;
  // The failing item sits in the middle. The plain list stops there, leaving one 0xAA; the locked
  // one skips it and writes the third item too, leaving two. In both cases the count written first
  // remains 3, the result is false and one error is logged.
  for (Item* item : {&good, &bad, &good}) {
    plain.append(item);
    locked.append(item);
  }
  bool ok = true;
  EXPECT_EQ(capture([&](i4_file& s) { ok = saveList(s, plain, ListForm::kNetwork); }),
            (Bytes{3, 0, 0, 0, 0xAA}));
  EXPECT_FALSE(ok);
  // The disk form asked for here brings no 0x0E mark: `saveList` starts with the count, so the
  // mark has to come from `FileList`.
  EXPECT_EQ(capture([&](i4_file& s) { ok = saveList(s, locked, ListForm::kDisk); }),
            (Bytes{3, 0, 0, 0, 0xAA, 0xAA}));
  EXPECT_FALSE(ok);
  EXPECT_EQ(channel_.count("ERROR: Serializable::saveList()\n"), 2);
}

}  // namespace
