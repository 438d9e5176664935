// The built-in self-test: on a sound build its four headers and "go.", nothing else;
// a failing check stops the run at once with the failure line.
#include "server/admin/self_test.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/core/ptr_list.h"
#include "server/records/meta_tag.h"
#include "support/recording_channel.h"

namespace {

// Writes its name to a log shared by the checks of a test, then gives the result it was built
// with, so the log shows which checks ran and in what order. It keeps a reference, so the log must
// outlive it.
class Check : public SelfTest {
 public:
  Check(const char* name, bool passes, std::vector<std::string>& log)
      : name_(name), passes_(passes), log_(log) {}
  bool run() override {
    log_.push_back(name_);
    return passes_;
  }

 private:
  const char* name_;
  bool passes_;
  std::vector<std::string>& log_;
};

class SelfTestTest : public ::testing::Test {
 protected:
  void SetUp() override { fillTagTable(); }
  // An entry of another kind fails the test here but is kept in the result, so the comparison that
  // follows still shows the whole output.
  std::vector<std::string> printed() {
    std::vector<std::string> texts;
    for (auto& entry : channel_.entries()) {
      EXPECT_EQ(entry.kind, RecordingChannel::kLine) << entry.text;
      texts.push_back(entry.text);
    }
    return texts;
  }
  RecordingChannel channel_;
  ScopedChannel scoped_{&channel_};
};

TEST_F(SelfTestTest, SoundBuildPrintsTheHeadersAndGo) {
  const std::vector<std::string> expected = {
      " HashTable32 test:", " i4_strtok test:", " stristr test:", " BoolArray test:", "go."};
  // The checks keep no state: every run gives the same lines.
  for (int run = 0; run < 3; ++run) {
    channel_.clear();
    runSelfTests();
    EXPECT_EQ(printed(), expected) << "run " << run;
  }
}

TEST_F(SelfTestTest, FirstFailureStopsTheRun) {
  std::vector<std::string> log;
  Check a("a", true, log), b("b", false, log), c("c", true, log);
  PtrList list;
  list.append(&a);
  list.append(&b);
  list.append(&c);
  EXPECT_FALSE(runSelfTestList(list));
  // "c" is missing although it would pass: the run ends at "b", and the checks after it are not
  // called.
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(printed(), std::vector<std::string>{"ERRORS ::::--- FIX NOW"});
}

TEST_F(SelfTestTest, AllPassingListPrintsGo) {
  std::vector<std::string> log;
  Check a("a", true, log);
  PtrList list;
  // An empty list counts as a pass and prints "go." too; the channel is not cleared before the
  // second run, hence the two lines below.
  EXPECT_TRUE(runSelfTestList(list));
  list.append(&a);
  EXPECT_TRUE(runSelfTestList(list));
  EXPECT_EQ(printed(), (std::vector<std::string>{"go.", "go."}));
}

}  // namespace
