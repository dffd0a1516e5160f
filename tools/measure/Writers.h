// The three output formats: text blocks, JSON lines and CSV.
#ifndef OPTISAL_MEASURE_WRITERS_H
#define OPTISAL_MEASURE_WRITERS_H

#include <string>
#include <vector>

#include "Inputs.h"
#include "Measure.h"

namespace measure {

// The keys of a JSON record and the columns of a CSV row, before any carried column.
const std::vector<std::string>& recordKeys();

// The keys and columns that --camera-distance adds after them.
const std::vector<std::string>& distanceKeys();

class Writer {
public:
    // distance: the records carry the distance PD (distanceKeys).
    Writer(Format format, bool buffer, std::vector<std::string> columns, bool distance = false);
    // What goes before the first record (the CSV header row), or "".
    std::string header() const;
    // One photo's record; a text block only for a measured photo.
    std::string record(const Job& j, const Outcome& o) const;

private:
    std::string json(const Job& j, const Outcome& o) const;
    std::string csv(const Job& j, const Outcome& o) const;
    std::string text(const Job& j, const Outcome& o) const;

    Format format;
    bool buffer;
    std::vector<std::string> columns;  // carried manifest columns
    bool distance;
};

}  // namespace measure

#endif
