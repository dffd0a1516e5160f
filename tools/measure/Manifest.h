// CSV manifests: one photo a row, with its lens size and any columns of the caller's own.
#ifndef OPTISAL_MEASURE_MANIFEST_H
#define OPTISAL_MEASURE_MANIFEST_H

#include <filesystem>

#include "Inputs.h"

namespace measure {

// Appends the manifest's rows to `batch`, every row a job (lines of nothing but blanks
// are no rows). The first row is a header when it names a photo, lens_width or
// lens_height column: it gives the columns by name, in any order, and the other named
// columns are carried along. Else it is a row like the others, and the columns are
// photo, lens width, lens height. Throws UsageError for a manifest that cannot be read,
// lists no photo, or has a malformed row (naming its line); a row with a bad value or
// without a photo becomes a job with its error, which names its line.
void readManifest(const std::filesystem::path& manifest, const Options& o, Batch& batch);

// The keys the output records use themselves: a carried column may not take one.
bool isRecordKey(const std::string& name);

}  // namespace measure

#endif
