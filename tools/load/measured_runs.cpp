#include "tools/load/measured_runs.h"

#include <unistd.h>

#include <cstdio>

#include "server/records/meta_tag.h"
#include "tools/load/reference_process.h"
#include "tools/load/run_support.h"
#include "tools/load/swarm_support.h"

int runMeasured(const LoadOptions& options, const std::string& host, uint16_t port, pid_t pid) {
  fillTagTable();
  // The reference is forked first, while the tool holds few descriptors and no threads.
  ReferenceProcess reference;
  std::string error;
  if (options.measure.reference && !reference.start(error, options.measure.referenceThreads)) {
    std::fprintf(stderr, "ombrix-load: %s\n", error.c_str());
    return 1;
  }
  load::RunSetup setup{options, {}, 0, loadThreadsOf(options.measure), load::numberedHash(0x52, 1)};
  setup.sides.push_back({"server", load::targetAt(host, port, false), pid});
  if (options.measure.reference) {
    setup.sides.push_back(
        {"echo reference", load::targetAt("127.0.0.1", reference.port(), true), reference.pid()});
    std::printf("echo reference: pid %d, port %u, %d loop%s\n", static_cast<int>(reference.pid()),
                reference.port(), options.measure.referenceThreads,
                options.measure.referenceThreads == 1 ? "" : "s");
  }
  int refusedFd = -1;
  if (!load::reserveRefusedPort(setup.sides[0].target.address, refusedFd, setup.announcedPort)) {
    std::fprintf(stderr, "ombrix-load: no port to announce at login\n");
    return 1;
  }
  std::printf("client threads of ombrix-load: %d\n", setup.threads);
  int status = 1;
  switch (options.measure.run) {
    case MeasureRun::kSingle:
      status = load::runSingle(setup);
      break;
    case MeasureRun::kClosed:
      status = load::runClosed(setup);
      break;
    case MeasureRun::kOpen:
      status = load::runOpen(setup);
      break;
    case MeasureRun::kHold:
      status = load::runHold(setup);
      break;
    case MeasureRun::kHanging:
      status = load::runHanging(setup);
      break;
    case MeasureRun::kDeparture:
      status = load::runDeparture(setup);
      break;
    case MeasureRun::kNone:
      break;
  }
  ::close(refusedFd);
  return status;
}
