/*
 * Hashes model files and holds them against the checksum list in their directory.
 * checksumMismatch() first settles what the list path is, then parses the whole list into a map,
 * then hashes the named files in the order given and stops at the first problem. An empty string
 * means failure from fileSha256() but nothing to report from checksumMismatch(). No state is kept
 * between calls.
 */
#include "runtime/ModelChecksums.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "runtime/ModelContract.h"
#include "runtime/Sha256.h"

namespace optisal {

const char* const kChecksumList = "SHA256SUMS";

namespace {

constexpr size_t kDigestHexDigits = 64;

bool isHexDigest(const std::string& text) {
    if (text.size() != kDigestHexDigits) return false;
    for (const char c : text) {
        // The cast matters: isxdigit() is undefined for the negative values a plain char can hold.
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

std::string lowerCase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The list's entries, file name to digest; false (with the number of the first bad line)
// for a line that is neither an entry nor empty.
bool parseList(std::istream& in, std::map<std::string, std::string>& entries, int& badLine) {
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        // A list with CRLF line ends would otherwise carry the '\r' into each name, and no lookup
        // would match.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        // "HEX  NAME" (text mode) or "HEX *NAME" (binary mode), as sha256sum writes them.
        if (line.size() < kDigestHexDigits + 3 || line[kDigestHexDigits] != ' ' ||
            (line[kDigestHexDigits + 1] != ' ' && line[kDigestHexDigits + 1] != '*') ||
            !isHexDigest(line.substr(0, kDigestHexDigits))) {
            badLine = number;
            return false;
        }
        // The name starts at offset 66, after 64 digits and two separators. A name listed twice
        // keeps its last digest.
        entries[line.substr(kDigestHexDigits + 2)] = lowerCase(line.substr(0, kDigestHexDigits));
    }
    return true;
}

}  // namespace

std::string fileSha256(const ModelPath& path) {
    std::ifstream in{std::filesystem::path(path), std::ios::binary};
    if (!in) return std::string();
    Sha256 digest;
    std::vector<char> chunk(1 << 20);
    while (in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        // The final read usually falls short and ends the loop, so gcount() gives the bytes to
        // hash: 2.5 MiB arrive as 1, 1 and 0.5 MiB.
        if (!digest.update(chunk.data(), static_cast<size_t>(in.gcount()))) return std::string();
    }
    // End of file and a read error both end the loop; without this test a partly read file would
    // get a digest.
    if (in.bad()) return std::string();
    return digest.hex();
}

std::string checksumMismatch(const ModelPath& directory, const std::vector<std::string>& names) {
    const ModelPath listPath = directory + "/" + kChecksumList;
    std::error_code error;
    const std::filesystem::file_type type = std::filesystem::status(listPath, error).type();
    if (type == std::filesystem::file_type::not_found) return std::string();
    const std::string list = displayPath(listPath);
    // A FIFO would hold the reading forever.
    if (type != std::filesystem::file_type::regular) return list + " is not a regular file";
    std::ifstream in{std::filesystem::path(listPath)};
    if (!in) return list + " cannot be read";
    std::map<std::string, std::string> entries;
    int badLine = 0;
    if (!parseList(in, entries, badLine)) {
        return list + ": line " + std::to_string(badLine) + " is not \"SHA-256  file name\"";
    }
    if (in.bad()) return list + " cannot be read";
    for (const std::string& name : names) {
        const ModelPath path = directory + "/" + name;
        const auto entry = entries.find(name);
        // Listed files that are not in names are ignored.
        if (entry == entries.end()) return displayPath(path) + " is not listed in " + list;
        const std::string actual = fileSha256(path);
        if (actual.empty()) return displayPath(path) + " cannot be read";
        if (actual != entry->second) {
            return displayPath(path) + ": SHA-256 " + actual + ", " + list + " lists " + entry->second;
        }
    }
    return std::string();
}

}  // namespace optisal
