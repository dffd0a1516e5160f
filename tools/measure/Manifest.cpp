/*
 * Turns a CSV manifest into jobs appended to a batch. The whole text is split into rows first, the
 * first row then settles which column holds what, and each remaining row becomes one job through
 * that layout. Faults in the manifest's structure throw and end the call, while a bad value in a
 * row is kept as text in that job's error, so the other rows still get their jobs. Carried values
 * are stored in the job, and their column names are merged into the batch's list, which may
 * already hold names from an earlier manifest.
 */
#include "Manifest.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>

#include <csv.h>

#include "PhotoReader.h"
#include "Writers.h"

namespace fs = std::filesystem;

namespace measure {

namespace {

struct Row {
    int line = 0;                     // where the row starts
    std::vector<std::string> fields;
};

// The state the libcsv callbacks share through their void pointer. `current` gathers fields until
// the row ends, and `inRow` says whether its starting line is already fixed.
struct Parse {
    std::vector<Row> rows;
    Row current;
    int line = 1;                     // of the byte being fed
    bool inRow = false;
};

// A null pointer is stored as an empty field, since a std::string cannot be built from one. The
// length is taken from `n`, so a NUL byte inside a field survives for readManifest to find.
void onField(void* data, std::size_t n, void* parse) {
    auto* p = static_cast<Parse*>(parse);
    p->current.fields.emplace_back(data == nullptr ? "" : std::string(static_cast<const char*>(data), n));
}

// A moved-from row has no dependable content, so a fresh one takes its place. Clearing `inRow`
// lets the next non-blank byte set the line of the following row.
void onRow(int, void* parse) {
    auto* p = static_cast<Parse*>(parse);
    p->rows.push_back(std::move(p->current));
    p->current = Row{};
    p->inRow = false;
}

// Splits the text into rows. libcsv is fed a byte at a time so that every row knows the
// line it starts on. Throws UsageError for a stray or an unterminated quote.
std::vector<Row> parseRows(const std::string& text, const std::string& name) {
    csv_parser parser;
    // CSV_STRICT makes a stray quote an error instead of text, and CSV_STRICT_FINI makes csv_fini
    // fail when a quoted field is still open at the end.
    if (csv_init(&parser, CSV_STRICT | CSV_STRICT_FINI) != 0) throw UsageError(name + ": out of memory");
    Parse p;
    std::string error;
    for (const char c : text) {
        if (!p.inRow && c != '\n' && c != '\r' && c != ' ' && c != '\t') {
            p.inRow = true;
            p.current.line = p.line;
        }
        if (csv_parse(&parser, &c, 1, onField, onRow, &p) != 1) {
            error = name + ":" + std::to_string(p.current.line) + ": malformed row (a quote inside an unquoted " +
                    "field or text after a closing quote)";
            break;
        }
        // Counted after the byte is parsed, so a line end still belongs to the row it closes. Line
        // ends inside quotes count too, which keeps later rows' numbers right.
        if (c == '\n') ++p.line;
    }
    // csv_fini also delivers a last row that has no line end, so the rows are complete only after
    // it.
    if (error.empty() && csv_fini(&parser, onField, onRow, &p) != 0) {
        error = name + ":" + std::to_string(p.current.line) + ": malformed row (a quote is never closed)";
    }
    // The parser is released by hand, which is why errors are held in a string and thrown only
    // after this call.
    csv_free(&parser);
    if (!error.empty()) throw UsageError(error);
    return std::move(p.rows);
}

std::string trim(const std::string& s) {
    const std::size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// "Lens Width", "lens-width" and "lens_width" name one column.
std::string columnKey(const std::string& header) {
    std::string k = trim(header);
    for (char& c : k) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (c == ' ' || c == '-') c = '_';
    }
    return k;
}

// The defaults are the layout without a header. A header row replaces all of them, including the
// limit on fields.
struct Layout {
    int photo = 0, width = 1, height = 2;   // -1: no such column
    std::vector<std::pair<int, std::string>> carried;
    std::size_t fields = 3;                 // the most a row may have
};

}  // namespace

bool isDistanceKey(const std::string& name) {
    const std::vector<std::string>& keys = distanceKeys();
    return std::find(keys.begin(), keys.end(), name) != keys.end();
}

bool isRecordKey(const std::string& name) {
    static const std::set<std::string> kKeys = [] {
        std::set<std::string> keys;
        for (const std::string& k : recordKeys()) keys.insert(k);
        return keys;
    }();
    return kKeys.count(name) > 0;
}

void readManifest(const fs::path& manifest, const Options& o, Batch& batch) {
    const std::string name = manifest.string();
    std::string text;
    const std::string unreadable = readBytes(name, 1ull << 30, text);
    if (!unreadable.empty()) throw UsageError(name + ": cannot read the manifest (" + unreadable + ")");
    // Left in place, the mark would stick to the first header name, and "photo" would not be
    // recognised.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);  // a UTF-8 byte order mark

    std::vector<Row> rows = parseRows(text, name);
    // Lines of nothing but blanks are no rows; a row of empty fields is one without a photo.
    rows.erase(std::remove_if(rows.begin(), rows.end(),
                              [](const Row& r) { return r.fields.size() <= 1 && (r.fields.empty() || trim(r.fields[0]).empty()); }),
               rows.end());
    for (const Row& r : rows) {
        for (const std::string& f : r.fields) {
            if (f.find('\0') != std::string::npos) {
                throw UsageError(name + ":" + std::to_string(r.line) + ": malformed row (a NUL byte)");
            }
        }
    }

    Layout layout;
    std::size_t first = 0;
    if (!rows.empty()) {
        const Row& head = rows[0];
        std::vector<std::string> keys;
        for (const std::string& f : head.fields) keys.push_back(columnKey(f));
        const auto at = [&](const char* key) {
            const auto it = std::find(keys.begin(), keys.end(), key);
            return it == keys.end() ? -1 : static_cast<int>(it - keys.begin());
        };
        const std::string where = name + ":" + std::to_string(head.line) + ": ";
        // Any one of the three names makes this a header, but the photo column is then required. A
        // header "Photo,Lens Width" gives photo 0, width 1 and height -1.
        if (at("photo") >= 0 || at("lens_width") >= 0 || at("lens_height") >= 0) {
            layout.photo = at("photo");
            layout.width = at("lens_width");
            layout.height = at("lens_height");
            if (layout.photo < 0) throw UsageError(where + "the header row has no photo column");
            std::set<std::string> seen;
            for (std::size_t i = 0; i < keys.size(); ++i) {
                // Duplicates are judged by the normalised key, so "Order ID" and "order-id"
                // collide, although a carried column keeps its own spelling.
                if (!seen.insert(keys[i]).second) throw UsageError(where + "column '" + keys[i] + "' named twice");
                if (static_cast<int>(i) == layout.photo || static_cast<int>(i) == layout.width ||
                    static_cast<int>(i) == layout.height) {
                    continue;
                }
                const std::string column = trim(head.fields[i]);
                if (column.empty()) throw UsageError(where + "column " + std::to_string(i + 1) + " has no name");
                // The trimmed header text is compared as written, case included. Distance names
                // are refused only when distances were asked for.
                if (isRecordKey(column) || (o.distance.wanted && isDistanceKey(column))) {
                    throw UsageError(where + "column '" + column + "' has the name of an output field");
                }
                layout.carried.emplace_back(static_cast<int>(i), column);
                if (std::find(batch.columns.begin(), batch.columns.end(), column) == batch.columns.end()) {
                    batch.columns.push_back(column);
                }
            }
            layout.fields = keys.size();
            first = 1;
        }
    }

    const fs::path base = manifest.parent_path();
    std::size_t added = 0;
    for (std::size_t r = first; r < rows.size(); ++r) {
        const Row& row = rows[r];
        const std::string where = name + ":" + std::to_string(row.line) + ": ";
        // Only too many fields are an error; a shorter row is accepted, and its missing fields
        // read as empty.
        if (row.fields.size() > layout.fields) {
            throw UsageError(where + "malformed row (" + std::to_string(row.fields.size()) + " fields, at most " +
                             std::to_string(layout.fields) + ")");
        }
        // An absent column (-1), a short row and a blank cell all give an empty string. With the
        // default layout, "a.jpg,52" has no field 2, so its lens height comes from the option.
        const auto field = [&](int i) {
            return i >= 0 && static_cast<std::size_t>(i) < row.fields.size() ? trim(row.fields[static_cast<std::size_t>(i)])
                                                                             : std::string();
        };
        Job j;
        j.origin = name + ":" + std::to_string(row.line);
        // Filled before any check, so a job that carries an error keeps its columns too.
        for (const auto& [i, column] : layout.carried) j.columns[column] = field(i);
        const std::string photo = field(layout.photo);
        if (photo.empty()) {
            j.error = where + "no photo";
        } else {
            const fs::path p(photo);
            j.file = (p.is_absolute() || base.empty()) ? p.string() : (base / p).string();
        }
        // The row's value wins, and the option serves only an empty cell: a bad value is an error
        // and does not fall back to the option. The first error found is kept, so "no photo" is
        // not replaced by a bad width.
        const auto size = [&](int column, const char* what, const std::optional<double>& option, double& value,
                              bool& has) {
            const std::string given = field(column);
            if (!given.empty()) {
                try {
                    value = parseLength(what, given);
                    has = true;
                } catch (const UsageError& e) {
                    if (j.error.empty()) j.error = where + e.what();
                }
            } else if (option) {
                value = *option;
                has = true;
            }
        };
        size(layout.width, "lens width", o.lensWidth, j.lensWidth, j.hasWidth);
        size(layout.height, "lens height", o.lensHeight, j.lensHeight, j.hasHeight);
        // A missing height is no error here; `hasHeight` just stays false.
        if (j.error.empty() && !j.hasWidth) j.error = where + "no lens width (give it in the row or with --lens-width)";
        batch.jobs.push_back(std::move(j));
        ++added;
    }
    // Rows without a photo were counted as well, so this is reached only when no row is left
    // beneath the header, or none at all.
    if (added == 0) throw UsageError(name + ": the manifest lists no photo");
}

}  // namespace measure
