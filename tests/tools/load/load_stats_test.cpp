// The arithmetic of ombrix-load's figures: nearest-rank percentiles, rates, the ratios of
// its tables and how a run's clients and rate are split over its threads.
#include "tools/load/load_stats.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "tools/load/load_engine.h"
#include "tools/load/result_table.h"

namespace {

// Runs small inputs with known answers through the percentile, summary, rate, table and share
// functions. Doubles are compared with exact equality, so a percentile has to be one of the
// samples, not a value interpolated between two. The table is judged by its printed text. The
// tests share no state.
TEST(LoadStatsTest, PercentilesAreNearestRank) {
  std::vector<double> hundred(100);
  std::iota(hundred.begin(), hundred.end(), 1.0);  // 1..100
  std::vector<double> thousand(1000);
  std::iota(thousand.begin(), thousand.end(), 1.0);
  struct Case {
    const std::vector<double>* sorted;
    double p;
    double expected;
  };
  const std::vector<double> one{7.0};
  // The rank is p times the count, rounded up: 0.999 of 100 is 99.9, so rank 100, while of 1000 it
  // is rank 999. In doubles 0.07 * 100 comes out slightly above 7, and the answer must still be 7,
  // not 8.
  const Case cases[] = {
      {&hundred, 0.5, 50}, {&hundred, 0.9, 90},  {&hundred, 0.99, 99},    {&hundred, 0.999, 100},
      {&hundred, 0.07, 7}, {&hundred, 1.0, 100}, {&thousand, 0.999, 999}, {&thousand, 0.5, 500},
      {&one, 0.5, 7},      {&one, 0.999, 7},
  };
  for (const Case& c : cases) EXPECT_EQ(percentileOf(*c.sorted, c.p), c.expected) << "p " << c.p;
  EXPECT_EQ(percentileOf({}, 0.5), 0);
}

TEST(LoadStatsTest, SummaryInMillisecondsOfUnsortedMicroseconds) {
  std::vector<double> micros;
  for (int i = 1000; i >= 1; --i) micros.push_back(i * 1000.0);  // 1..1000 ms, backwards
  const DurationSummary s = summarise(micros);
  EXPECT_EQ(s.count, 1000u);
  EXPECT_EQ(s.medianMs, 500);
  EXPECT_EQ(s.p99Ms, 990);
  EXPECT_EQ(s.p999Ms, 999);
  EXPECT_EQ(s.maxMs, 1000);
  EXPECT_EQ(s.minMs, 1);
  std::vector<double> none;
  EXPECT_EQ(summarise(none).count, 0u);
}

TEST(LoadStatsTest, RatesAndRatios) {
  EXPECT_EQ(perSecond(1000, 0.5), 2000);
  // A run of no length gives 0, not a division by zero.
  EXPECT_EQ(perSecond(1000, 0), 0);
  // Larger ratios show fewer decimals: 3.00x, 12.5x, 5000x. A zero divisor gives a dash.
  EXPECT_EQ(ResultTable::ratioText(300, 100), "3.00x");
  EXPECT_EQ(ResultTable::ratioText(100000, 20), "5000x");
  EXPECT_EQ(ResultTable::ratioText(12.5, 1), "12.5x");
  EXPECT_EQ(ResultTable::ratioText(5, 0), "-");
}

TEST(LoadStatsTest, TableRatioRowOnlyWhereBothCellsAreNumbers) {
  ResultTable table({"target", "p50", "note"});
  table.addRow("server", {ResultTable::number(200, "%.0f"), ResultTable::text("a")});
  table.addRow("reference", {ResultTable::number(50, "%.0f"), ResultTable::number(1, "%.0f")});
  table.addRatio("server", "reference");
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  table.print(out);
  // The stream settles text and size when it is closed, so both are read after this; the buffer is
  // then ours to free.
  std::fclose(out);
  EXPECT_EQ(std::string(text, size),
            "| target | p50 | note |\n|---|---|---|\n| server | 200 | a |\n| reference | 50 | 1 |\n"
            "| server / reference | 4.00x | - |\n");
  std::free(text);
}

TEST(LoadStatsTest, SharesAddUpAndDifferByAtMostOne) {
  for (int total : {0, 1, 7, 1000, 19900}) {
    for (int loops : {1, 3, 7, 16}) {
      int sum = 0, least = total, most = 0;
      for (int i = 0; i < loops; ++i) {
        // For example 1000 over 7: 142 each makes 994, and the 6 left over go to six shares of
        // 143.
        const int share = load::shareOf(total, loops, i);
        sum += share;
        least = std::min(least, share);
        most = std::max(most, share);
      }
      EXPECT_EQ(sum, total) << total << " over " << loops;
      EXPECT_LE(most - least, 1) << total << " over " << loops;
    }
  }
  // An index past the last share gets nothing.
  EXPECT_EQ(load::shareOf(10, 3, 3), 0);
}

}  // namespace
