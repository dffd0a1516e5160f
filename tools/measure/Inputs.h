// What is to be measured: the photos named on the command line, found in folders or
// listed in manifests, each with its lens size, where its picture goes and the manifest
// columns it carries.
#ifndef OPTISAL_MEASURE_INPUTS_H
#define OPTISAL_MEASURE_INPUTS_H

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Options.h"

namespace measure {

struct Job {
    std::string file;                            // a path, or "-" for standard input
    double lensWidth = 0, lensHeight = 0;
    bool hasWidth = false, hasHeight = false;
    std::string annotated;                       // where its picture goes; empty: none
    std::string origin;                          // "list.csv:3" for a manifest row, else empty
    std::string error;                           // a bad manifest row: the record fails with this
    std::map<std::string, std::string> columns;  // other manifest columns, by header name
};

struct Batch {
    std::vector<Job> jobs;
    std::vector<std::string> columns;            // every carried column, in order of appearance
};

// The formats the tool reads, by file name; `picture`: also one it writes pictures in.
bool isPhotoName(const std::filesystem::path& p, bool picture = false);

// Expands the inputs in the order given and gives every photo its lens size. Throws
// UsageError for what makes the whole command wrong; a bad manifest row becomes a job
// with its error.
Batch collectJobs(const Options& o);

// Chooses where each picture goes (OUT itself for one photo, else OUT/<name>.jpg) and
// refuses any output (results or picture) that would write over an input.
void planOutputs(const Options& o, Batch& batch);

}  // namespace measure

#endif
