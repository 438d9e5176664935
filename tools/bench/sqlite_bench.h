// The SQLite reference benchmarks (sqlite_bench.cpp), registered beside the index's.
#pragma once

// Registers Publish, Memory, SearchPage and RemoveClient of kind "sqlite" for 10,000
// and 1,000,000 records, and 10,000,000 when OMBRIX_BENCH_LONG=1.
void registerSqliteBenchmarks();
