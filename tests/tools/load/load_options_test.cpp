// The command line of ombrix-load's measured runs: their defaults, their options, and
// the options refused where they mean nothing.
#include "tools/load/load_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Feeds argument lists to parseLoadOptions through one helper, parse, and compares the filled
// LoadOptions or the error text with expected values. parse puts a program name in front as
// argv[0] and hands over pointers into its own copy of the strings, which live until it returns.
// Each command line starts from a fresh LoadOptions, so no value is left over from another one.
// Accepted lines are checked field by field, refused ones by a fragment of their message.
bool parse(std::vector<std::string> args, LoadOptions& out, std::string& error) {
  args.insert(args.begin(), "ombrix-load");
  std::vector<char*> argv;
  // Pointers are taken after the insert, which may move the strings; a short string keeps its text
  // inside the object, so an earlier pointer could dangle.
  for (std::string& a : args) argv.push_back(a.data());
  return parseLoadOptions(static_cast<int>(argv.size()), argv.data(), out, error);
}

TEST(LoadOptionsTest, MeasuredRunsTakeTheirDefaults) {
  struct Case {
    const char* run;
    MeasureRun expected;
    int clients;
    int seconds;
  };
  const Case cases[] = {
      {"single", MeasureRun::kSingle, 1, 5},    {"closed", MeasureRun::kClosed, 1000, 5},
      {"open", MeasureRun::kOpen, 1000, 5},     {"hold", MeasureRun::kHold, 19900, 0},
      {"hanging", MeasureRun::kHanging, 1, 10}, {"departure", MeasureRun::kDeparture, 1000, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.run);
    LoadOptions options;
    std::string error;
    ASSERT_TRUE(parse({c.run}, options, error)) << error;
    EXPECT_EQ(options.run, LoadRun::kMeasured);
    EXPECT_EQ(options.measure.run, c.expected);
    // One count still arrives as a list, here with a single entry.
    EXPECT_EQ(options.clients, std::vector<int>{c.clients});
    EXPECT_EQ(options.measure.seconds, c.seconds);
    EXPECT_TRUE(options.measure.reference);
  }
}

TEST(LoadOptionsTest, MeasuredRunOptionsAreRead) {
  LoadOptions options;
  std::string error;
  ASSERT_TRUE(parse({"open", "--rate", "250000", "--clients", "2000", "--load-threads", "3", "--seconds",
                     "20", "--no-reference", "--window", "64"},
                    options, error))
      << error;
  EXPECT_EQ(options.measure.rate, 250000);
  EXPECT_EQ(options.clients, std::vector<int>{2000});
  EXPECT_EQ(options.measure.loadThreads, 3);
  // A given thread count is used as it is; the default worked out from the cores applies without
  // one.
  EXPECT_EQ(loadThreadsOf(options.measure), 3);
  EXPECT_EQ(options.measure.seconds, 20);
  EXPECT_FALSE(options.measure.reference);
  EXPECT_EQ(options.window, 64);

  LoadOptions hanging;
  ASSERT_TRUE(parse({"hanging", "--hanging", "50", "--probe-rate", "1000"}, hanging, error)) << error;
  EXPECT_EQ(hanging.measure.hanging, 50);
  EXPECT_EQ(hanging.measure.probeRate, 1000);
  EXPECT_GE(loadThreadsOf(hanging.measure), 1);  // half the cores, at least one
}

TEST(LoadOptionsTest, TheClientRunTakesItsRounds) {
  LoadOptions options;
  std::string error;
  ASSERT_TRUE(parse({"client", "--requests", "7", "--port", "4661"}, options, error)) << error;
  EXPECT_EQ(options.run, LoadRun::kClient);
  EXPECT_EQ(options.requests, 7);
  EXPECT_EQ(options.clients, std::vector<int>{1}) << "main sizes the server by the client counts";
}

TEST(LoadOptionsTest, MisplacedOrBadOptionsAreRefused) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  // A rate of 0 and a thread count of 0 belong to options these runs do take: there the value is
  // refused, and the message has to name the option.
  const Case cases[] = {
      {{"idle", "--rate", "1000"}, "--rate is not an option of idle"},
      {{"churn", "--records", "10", "--rounds", "1", "--round-clients", "1", "--no-reference"},
       "--no-reference is not an option of churn"},
      {{"closed", "--clients", "1,100"}, "closed takes one client count"},
      {{"open", "--records", "100"}, "open takes none of --records"},
      {{"open", "--rate", "0"}, "--rate"},
      {{"closed", "--load-threads", "0"}, "--load-threads"},
      {{"client", "--records", "10"}, "--records is not an option of client"},
      {{"client", "--rate", "10"}, "--rate is not an option of client"},
      {{"sideways"}, "unknown run 'sideways'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    LoadOptions options;
    std::string error;
    EXPECT_FALSE(parse(c.args, options, error));
    // The fragment may stand anywhere in the message, so the words around it can change.
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
}

}  // namespace
