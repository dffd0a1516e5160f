// The batch runner: loads one engine per job thread, measures the photos on those threads
// and writes the records in the order of the input.
#ifndef OPTISAL_MEASURE_RUNNER_H
#define OPTISAL_MEASURE_RUNNER_H

#include "Inputs.h"
#include "Options.h"

namespace measure {

// Answers the exit status (kAllMeasured, kSomeFailed or kModelsFailed). Results go to
// `out` (standard output's descriptor, or the --output file the caller has opened);
// `written` tells whether all of them were written.
int runBatch(const Options& o, const Batch& batch, int out, bool& written);

}  // namespace measure

#endif
