// CSV manifests: one photo a row, with its lens size and any columns of the caller's own.
#ifndef OPTISAL_MEASURE_MANIFEST_H
#define OPTISAL_MEASURE_MANIFEST_H

#include <filesystem>

#include "Inputs.h"

namespace measure {

// Appends the manifest's rows to `batch`. A header row (one that names a photo,
// lens_width or lens_height column) gives the columns by name, in any order; the other
// named columns are carried along. Without one the columns are photo, lens width, lens
// height. Throws UsageError for a manifest that cannot be read, lists no photo, or has a
// malformed row (naming its line); a row with a bad value becomes a job with its error.
void readManifest(const std::filesystem::path& manifest, const Options& o, Batch& batch);

// The keys the output records use themselves: a carried column may not take one.
bool isRecordKey(const std::string& name);

}  // namespace measure

#endif
