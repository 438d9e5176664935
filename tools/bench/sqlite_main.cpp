// ombrix-bench-sqlite: the SQLite reference benchmarks alone.
#include <benchmark/benchmark.h>

#include "server/records/meta_tag.h"
#include "tools/bench/sqlite_bench.h"

// Fills the tag table before any benchmark can run, then registers the SQLite benchmarks and runs
// them; an unrecognised argument ends with status 1.
int main(int argc, char** argv) {
  fillTagTable();
  registerSqliteBenchmarks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
