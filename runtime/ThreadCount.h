// How many intra-op threads the inference sessions use.
//
// The runtime's default starts one worker per core of the machine and pins each to its
// core. A process held to fewer CPUs (an affinity mask, a cpuset or a CPU quota of its
// cgroup) cannot pin them: every worker fails with an error line on standard error, and
// all of them share the few CPUs the process has. There the sessions get as many
// threads as the process may use; elsewhere they keep the runtime's default.
#ifndef KIVOOPTISAL_THREAD_COUNT_H
#define KIVOOPTISAL_THREAD_COUNT_H

#include <string>
#include <string_view>
#include <vector>

namespace optisal {

// The text of a small system file (/proc, a cgroup's files), line by line; empty when it
// cannot be read.
std::string readFile(const std::string& path);

// The CPUs that a cgroup v2 "cpu.max" file allows ("$MAX $PERIOD", MAX "max" for no
// limit): the quota over the period rounded up, at least 1; 0 for no limit or a file
// that cannot be read as one.
int cgroupV2CpuLimit(std::string_view cpuMax);

// The same for cgroup v1's "cpu.cfs_quota_us" and "cpu.cfs_period_us" (quota -1: no
// limit).
int cgroupV1CpuLimit(std::string_view quotaUs, std::string_view periodUs);

// One folder whose CPU quota holds the process.
struct CgroupCpuFolder {
    int version;  // 1 or 2
    std::string path;
};

// The folders whose quota applies to the process, its own cgroup first and then each
// parent up to the root of the mounted hierarchy, from the text of /proc/self/cgroup and
// /proc/self/mountinfo. cgroup v2 when it is mounted and the process has a v2 path,
// else the v1 hierarchy that holds the "cpu" controller; empty when neither is there.
std::vector<CgroupCpuFolder> cgroupCpuFolders(std::string_view procSelfCgroup,
                                              std::string_view mountInfo);

// The rule: `usable` is what the process may run on (its affinity, lowered to its CPU
// quota where one is set, 0 when unknown). Answers `usable` when it is below the number
// of CPUs online, else 0 (the runtime's default).
int intraOpThreadRule(int online, int affinity, int quota);

// The facts of this process read from the system: CPUs online, CPUs in the calling
// thread's affinity mask, and the CPU limit of its cgroups (0 for none).
struct CpuBudget {
    int online;
    int affinity;
    int quota;
};
CpuBudget readCpuBudget();

// The intra-op thread count for a session: `requested` when it is above 0, else the rule
// applied to this process; 0 means the runtime's default.
int intraOpThreads(int requested);

}  // namespace optisal

#endif
