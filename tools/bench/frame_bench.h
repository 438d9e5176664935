// Benchmarks of compressed frames: a 200-result page sent plain and compressed, the
// page's fields at several zlib levels, and the server's inflating of a compressed
// 10,000-file offer, each with its bytes on the wire as counters.
#pragma once

void registerFrameBenchmarks();
