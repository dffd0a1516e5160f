/*
 * Works out how many CPUs this process may use and turns that into a session's thread count.
 * intraOpThreads() passes a positive request straight through; otherwise readCpuBudget() gathers
 * the online count, the affinity mask and the tightest cgroup quota, and intraOpThreadRule()
 * weighs them. The cgroup parsers take text, not paths, so they can run on any sample. A quota
 * file that cannot be read or parsed counts as no limit instead of raising an error.
 */
#include "runtime/ThreadCount.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <fstream>
#include <optional>

namespace optisal {
namespace {

std::string_view trim(std::string_view s) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// Takes the whole trimmed text or nothing: "100000\n" gives 100000 and "-1" gives -1, while "max",
// "12x", an empty text or a value beyond long long gives nullopt.
std::optional<long long> number(std::string_view s) {
    s = trim(s);
    long long value = 0;
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (error != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

std::vector<std::string_view> split(std::string_view s, char separator);

// The blank-separated words of `s`.
std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    for (std::string_view part : split(s, ' ')) {
        // Trimming takes the newline off a file's last word; runs of blanks leave empty parts,
        // which are dropped.
        part = trim(part);
        if (!part.empty()) out.push_back(part);
    }
    return out;
}

// Keeps empty parts: "a,,b" gives three and an empty text gives one. The parts are views, so the
// text behind `s` must outlive them.
std::vector<std::string_view> split(std::string_view s, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const size_t at = s.find(separator);
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return parts;
        s.remove_prefix(at + 1);
    }
}

// quota / period rounded up, at least 1; 0 when either is not a positive number.
int cpusOf(std::optional<long long> quota, std::optional<long long> period) {
    if (!quota || !period || *quota <= 0 || *period <= 0) return 0;
    // 150000 over 100000 gives 1 plus 1 for the remainder, so 2. Adding period - 1 before dividing
    // could overflow.
    const long long cpus = *quota / *period + (*quota % *period != 0 ? 1 : 0);
    return static_cast<int>(std::clamp<long long>(cpus, 1, INT_MAX));
}

// Mount points in /proc/self/mountinfo write a space, tab, newline or backslash as an
// octal escape.
std::string unescapeMountPath(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // A first digit of at most 3 keeps the value within one byte. "\040" becomes 4 * 8 = 32, a
        // space.
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
            s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

struct Mount {
    std::string root;   // the folder of the hierarchy that is mounted
    std::string point;  // where it is mounted
};

// Compares whole items, so "cpu" is found in "cpu,cpuacct" but not in "cpuset,cpuacct".
bool hasItem(std::string_view list, std::string_view item) {
    for (std::string_view part : split(list, ',')) {
        if (part == item) return true;
    }
    return false;
}

// The folder of cgroup `path` under `mount`, then each parent up to the mount point.
std::vector<std::string> folderChain(const Mount& mount, std::string_view path) {
    std::string relative;
    if (mount.root == "/") {
        relative = std::string(path);
    } else if (path.substr(0, mount.root.size()) == mount.root &&
               (path.size() == mount.root.size() || path[mount.root.size()] == '/')) {
        // With root "/box" mounted at "/cg", path "/box/job" leaves "/job" and the chain is
        // "/cg/job", "/cg". The test for '/' after the root keeps "/boxes" from passing as a child
        // of "/box".
        relative = std::string(path.substr(mount.root.size()));
    }
    // Else the process's cgroup lies outside what is mounted: only the mount point is known.
    std::vector<std::string> chain;
    std::string point = mount.point;
    while (point.size() > 1 && point.back() == '/') point.pop_back();
    while (!relative.empty() && relative.back() == '/') relative.pop_back();
    for (;;) {
        chain.push_back(relative.empty() ? point : point + relative);
        if (relative.empty()) return chain;
        // Drops the last component. This relies on `relative` starting with '/', so that rfind()
        // finds one.
        relative.erase(relative.rfind('/'));
    }
}

int affinityCpus() {
    for (int size = 1024; size <= (1 << 16); size *= 2) {
        cpu_set_t* set = CPU_ALLOC(static_cast<size_t>(size));
        if (set == nullptr) return 0;
        // A set from CPU_ALLOC has no fixed size, so the _S macros and the system call need its
        // length in bytes.
        const size_t bytes = CPU_ALLOC_SIZE(static_cast<size_t>(size));
        CPU_ZERO_S(bytes, set);
        const int result = sched_getaffinity(0, bytes, set);
        const int count = result == 0 ? CPU_COUNT_S(bytes, set) : 0;
        CPU_FREE(set);
        if (result == 0) return count;
        if (errno != EINVAL) return 0;  // EINVAL: the mask is larger than `size` CPUs
    }
    return 0;
}

}  // namespace

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::string text;
    for (std::string line; std::getline(in, line);) text += line + '\n';
    return text;
}

int cgroupV2CpuLimit(std::string_view cpuMax) {
    const std::vector<std::string_view> fields = words(cpuMax);
    if (fields.empty() || fields[0] == "max") return 0;
    // A file without its period has the kernel's default of 100 ms.
    return cpusOf(number(fields[0]), fields.size() > 1 ? number(fields[1]) : 100000LL);
}

int cgroupV1CpuLimit(std::string_view quotaUs, std::string_view periodUs) {
    return cpusOf(number(quotaUs), number(periodUs));
}

std::vector<CgroupCpuFolder> cgroupCpuFolders(std::string_view procSelfCgroup, std::string_view mountInfo) {
    std::optional<std::string> v1Path, v2Path;
    for (std::string_view line : split(procSelfCgroup, '\n')) {
        // hierarchy-id:controllers:path (the path may itself hold colons)
        const size_t first = line.find(':');
        const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        // Also skips the empty part after the text's last newline.
        if (second == std::string_view::npos) continue;
        const std::string_view id = line.substr(0, first);
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string path(line.substr(second + 1));
        // The v2 entry looks like "0::/job", a v1 entry like "4:cpu,cpuacct:/job".
        if (id == "0" && controllers.empty()) v2Path = path;
        else if (hasItem(controllers, "cpu")) v1Path = path;
    }
    std::optional<Mount> v1Mount, v2Mount;
    for (std::string_view line : split(mountInfo, '\n')) {
        const std::vector<std::string_view> fields = split(line, ' ');
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        // The number of optional fields before "-" varies, so the type and options are found from
        // the dash. Root and mount point are fields 3 and 4, and the options need three fields
        // after the dash.
        if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) continue;
        const std::string_view type = dash[1];
        // Unescaping comes after the split; an escaped space would otherwise cut the path in two.
        const Mount mount{unescapeMountPath(fields[3]), unescapeMountPath(fields[4])};
        if (type == "cgroup2" && !v2Mount) v2Mount = mount;
        if (type == "cgroup" && hasItem(dash[3], "cpu") && !v1Mount) v1Mount = mount;
    }
    // A controller serves one hierarchy only: where v1 holds "cpu", v2 has no quota.
    std::vector<CgroupCpuFolder> folders;
    if (v1Mount && v1Path) {
        for (std::string& f : folderChain(*v1Mount, *v1Path)) folders.push_back({1, std::move(f)});
    } else if (v2Mount && v2Path) {
        for (std::string& f : folderChain(*v2Mount, *v2Path)) folders.push_back({2, std::move(f)});
    }
    return folders;
}

// Online 8, affinity 4 and quota 2 give 2. Online 8, affinity 8 and quota 12 give 0, since nothing
// holds the process below the machine. An unknown affinity falls back to the online count.
int intraOpThreadRule(int online, int affinity, int quota) {
    int usable = affinity > 0 ? affinity : online;
    if (quota > 0) usable = std::min(usable, quota);
    return online > 0 && usable > 0 && usable < online ? usable : 0;
}

CpuBudget readCpuBudget() {
    CpuBudget budget{static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)), affinityCpus(), 0};
    // The folders own their strings, so the two file texts may be gone once the loop body runs.
    for (const CgroupCpuFolder& f :
         cgroupCpuFolders(readFile("/proc/self/cgroup"), readFile("/proc/self/mountinfo"))) {
        const int limit = f.version == 2 ? cgroupV2CpuLimit(readFile(f.path + "/cpu.max"))
                                         : cgroupV1CpuLimit(readFile(f.path + "/cpu.cfs_quota_us"),
                                                            readFile(f.path + "/cpu.cfs_period_us"));
        // A parent's quota binds its children too, so the smallest wins: 4 on the own cgroup and 2
        // on its parent give 2. Folders without a limit answer 0 and are passed over.
        if (limit > 0 && (budget.quota == 0 || limit < budget.quota)) budget.quota = limit;
    }
    return budget;
}

int intraOpThreads(int requested) {
    // A negative request is treated like 0.
    if (requested > 0) return requested;
    const CpuBudget b = readCpuBudget();
    return intraOpThreadRule(b.online, b.affinity, b.quota);
}

}  // namespace optisal
