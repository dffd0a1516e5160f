// The batch runner: loads one engine per job thread, measures the photos on those threads
// and writes the records in the order of the input.
#ifndef OPTISAL_MEASURE_RUNNER_H
#define OPTISAL_MEASURE_RUNNER_H

#include "Inputs.h"
#include "Options.h"

namespace measure {

// Answers the exit status (kAllMeasured, kSomeFailed or kModelsFailed). Results go to
// `resultFd`, or to the --output file, which the caller has opened as `out`.
int runBatch(const Options& o, const Batch& batch, int out);

}  // namespace measure

#endif
