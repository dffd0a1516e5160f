// The sessions' intra-op thread count: the cgroup and affinity rule, and the engine's
// Optisal_threads.
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "KivoOptisal.h"
#include "TestSupport.h"
#include "runtime/ThreadCount.h"

namespace {

using testsupport::modelFolder;

TEST(ThreadCount, CgroupQuotaFiles) {
    struct V2 {
        const char* cpuMax;
        int cpus;
    };
    const V2 v2[] = {
        {"max 100000\n", 0},        // no limit
        {"200000 100000\n", 2},
        {"150000 100000\n", 2},     // 1.5 CPUs: rounded up
        {"50000 100000\n", 1},      // half a CPU still runs one thread
        {"100001 100000", 2},
        {"  300000   100000 \n", 3},
        {"400000\n", 4},            // no period: the kernel's 100 ms
        {"0 100000\n", 0},
        {"-5 100000\n", 0},
        {"200000 0\n", 0},
        {"abc 100000\n", 0},
        {"", 0},
        {"99999999999999999999 1\n", 0},  // does not fit: not read as a limit
        {"9000000000000000000 1\n", INT32_MAX},
    };
    for (const V2& c : v2) {
        SCOPED_TRACE(c.cpuMax);
        EXPECT_EQ(optisal::cgroupV2CpuLimit(c.cpuMax), c.cpus);
    }
    struct V1 {
        const char* quota;
        const char* period;
        int cpus;
    };
    const V1 v1[] = {
        {"-1\n", "100000\n", 0},  // no limit
        {"200000\n", "100000\n", 2},
        {"250000\n", "100000\n", 3},
        {"100000\n", "50000\n", 2},
        {"10000\n", "100000\n", 1},
        {"200000\n", "", 0},      // period unreadable
        {"", "100000\n", 0},      // quota unreadable (no such file)
        {"2e5\n", "100000\n", 0},
    };
    for (const V1& c : v1) {
        SCOPED_TRACE(std::string(c.quota) + " / " + c.period);
        EXPECT_EQ(optisal::cgroupV1CpuLimit(c.quota, c.period), c.cpus);
    }
}

TEST(ThreadCount, CgroupFoldersOfTheProcess) {
    using Folders = std::vector<optisal::CgroupCpuFolder>;
    const std::string v2Mount = "30 24 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";
    const std::string v1Mounts =
        "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
        "37 36 0:33 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
        "39 36 0:35 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n"
        "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
    struct Case {
        const char* name;
        std::string cgroup, mountInfo;
        Folders folders;
    };
    const Case cases[] = {
        {"v2, a nested group: itself and each parent", "0::/user.slice/job/worker\n", v2Mount,
         {{2, "/sys/fs/cgroup/user.slice/job/worker"}, {2, "/sys/fs/cgroup/user.slice/job"},
          {2, "/sys/fs/cgroup/user.slice"}, {2, "/sys/fs/cgroup"}}},
        {"v2 in a container's own namespace", "0::/\n", v2Mount, {{2, "/sys/fs/cgroup"}}},
        {"hybrid: the cpu controller on v1 wins over the empty v2 tree",
         "4:cpuset:/\n3:cpu,cpuacct:/batch\n0::/batch\n", v1Mounts,
         {{1, "/sys/fs/cgroup/cpu,cpuacct/batch"}, {1, "/sys/fs/cgroup/cpu,cpuacct"}}},
        {"v1 mounted at the container's own group",
         "3:cpu,cpuacct:/docker/abc\n",
         "37 36 0:33 /docker/abc /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpuacct,cpu\n",
         {{1, "/sys/fs/cgroup/cpu"}}},
        {"v1 group below the mounted root",
         "3:cpu:/docker/abc/inner\n",
         "37 36 0:33 /docker/abc /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n",
         {{1, "/sys/fs/cgroup/cpu/inner"}, {1, "/sys/fs/cgroup/cpu"}}},
        {"v1 group outside the mounted root: only the mount point",
         "3:cpu:/elsewhere\n",
         "37 36 0:33 /docker/abc /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n",
         {{1, "/sys/fs/cgroup/cpu"}}},
        {"a prefix of the root is not the root", "3:cpu:/docker/abcdef\n",
         "37 36 0:33 /docker/abc /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n",
         {{1, "/sys/fs/cgroup/cpu"}}},
        {"cpuacct alone is not the cpu controller", "2:cpuacct:/x\n0::/x\n",
         "38 36 0:34 / /sys/fs/cgroup/cpuacct rw - cgroup cgroup rw,cpuacct\n" + v2Mount,
         {{2, "/sys/fs/cgroup/x"}, {2, "/sys/fs/cgroup"}}},
        {"escaped mount point", "0::/a\n",
         "30 24 0:26 / /mnt/cg\\040roups rw - cgroup2 cgroup2 rw\n",
         {{2, "/mnt/cg roups/a"}, {2, "/mnt/cg roups"}}},
        {"a path with a colon", "0::/odd:name\n", v2Mount,
         {{2, "/sys/fs/cgroup/odd:name"}, {2, "/sys/fs/cgroup"}}},
        {"no cgroup file (not Linux, or no /proc)", "", v2Mount, {}},
        {"no cgroup mounted", "0::/x\n", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n", {}},
        {"broken lines are skipped", "garbage\n0::/x\n", "short line\n" + v2Mount,
         {{2, "/sys/fs/cgroup/x"}, {2, "/sys/fs/cgroup"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Folders got = optisal::cgroupCpuFolders(c.cgroup, c.mountInfo);
        ASSERT_EQ(got.size(), c.folders.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].version, c.folders[i].version) << i;
            EXPECT_EQ(got[i].path, c.folders[i].path) << i;
        }
    }
}

TEST(ThreadCount, Rule) {
    struct Case {
        int online, affinity, quota, threads;
    };
    const Case cases[] = {
        {15, 15, 0, 0},   // the whole machine: the runtime's default
        {15, 2, 0, 2},    // a cpuset or an affinity mask of 2 CPUs
        {15, 1, 0, 1},
        {15, 15, 2, 2},   // a quota of 2 CPUs
        {15, 4, 2, 2},    // both: the smaller
        {15, 2, 4, 2},
        {15, 15, 15, 0},  // a quota of the whole machine
        {15, 15, 40, 0},
        {15, 0, 0, 0},    // affinity unknown
        {15, 0, 3, 3},
        {0, 2, 0, 0},     // online unknown: nothing to compare with
        {1, 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.online << " online, " << c.affinity << " in the mask, quota " << c.quota);
        EXPECT_EQ(optisal::intraOpThreadRule(c.online, c.affinity, c.quota), c.threads);
    }
    EXPECT_EQ(optisal::intraOpThreads(3), 3);  // an explicit count is kept as it is
}

int threadsOfTheProcess() {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++n;
    }
    return n;
}

// Holds the calling thread (and the threads it starts) to the first `count` CPUs of its
// mask while it lives.
class AffinityHold {
public:
    explicit AffinityHold(int count) {
        sched_getaffinity(0, sizeof old, &old);
        cpu_set_t set;
        CPU_ZERO(&set);
        int taken = 0;
        for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
            if (CPU_ISSET(cpu, &old)) {
                CPU_SET(cpu, &set);
                ++taken;
            }
        }
        held = taken == count && sched_setaffinity(0, sizeof set, &set) == 0;
    }
    ~AffinityHold() { sched_setaffinity(0, sizeof old, &old); }
    bool held = false;

private:
    cpu_set_t old;
};

// The runtime starts count - 1 workers for a session of count intra-op threads (the caller
// is the last), and none when it may use only one; with two sessions per engine, an engine
// adds 2 * (count - 1) threads to the process.
TEST(ThreadCount, SessionsFollowTheAffinityMaskAndTheHost) {
    const std::string models = modelFolder("det_pair13.onnx", "eye_probe.onnx");
    const optisal::CpuBudget machine = optisal::readCpuBudget();
    struct Case {
        const char* name;
        int mask;       // CPUs the test thread is held to; 0: as it is
        int requested;  // Optisal_threads; -1: not called
        int expectedCount;
    };
    const Case cases[] = {
        {"1 CPU: no workers", 1, -1, 1},
        {"2 CPUs: one worker per session", 2, -1, 2},
        {"the host's count, whatever the mask", 1, 3, 3},
        {"the host's count on the whole machine", 0, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.mask >= machine.online || c.mask > machine.affinity) {
            std::cout << "skipped: needs more than " << c.mask << " CPUs" << std::endl;
            continue;
        }
        AffinityHold hold(c.mask == 0 ? machine.affinity : c.mask);
        ASSERT_TRUE(hold.held);
        if (c.mask > 0) {
            EXPECT_EQ(optisal::readCpuBudget().affinity, c.mask);
        }
        // A cgroup quota below the mask lowers the count (in a container that has one).
        const int expected = c.requested >= 0 || machine.quota == 0 ? c.expectedCount
                                                                    : std::min(c.expectedCount, machine.quota);
        const int before = threadsOfTheProcess();
        {
            KivoOptisal engine;
            if (c.requested >= 0) {
                ASSERT_EQ(engine.Optisal_threads(c.requested), 0);
            }
            ASSERT_EQ(engine.Optisal_init(models), 0);
            EXPECT_EQ(threadsOfTheProcess() - before, 2 * (expected - 1));
        }
        EXPECT_EQ(threadsOfTheProcess(), before);
    }
}

TEST(ThreadCount, OptisalThreadsBeforeInitOnly) {
    KivoOptisal fresh;
    EXPECT_EQ(fresh.Optisal_threads(-1), -1);
    EXPECT_EQ(fresh.Optisal_threads(1025), -1);
    EXPECT_EQ(fresh.Optisal_threads(1024), 0);
    EXPECT_EQ(fresh.Optisal_threads(0), 0);
    EXPECT_EQ(fresh.Optisal_threads(1), 0);

    ASSERT_EQ(fresh.Optisal_init(modelFolder("det_pair13.onnx", "eye_probe.onnx")), 0);
    EXPECT_EQ(fresh.Optisal_threads(2), -1);
    KivoOptisal assigned;
    assigned = fresh;
    EXPECT_EQ(assigned.Optisal_threads(2), -1);

    // A failed initialisation counts as one: the engine holds what it made.
    testsupport::StdoutCapture out;
    KivoOptisal failed;
    EXPECT_EQ(failed.Optisal_init(modelFolder("det_pair13.onnx", "")), -1);
    EXPECT_EQ(failed.Optisal_threads(2), -1);
}

}  // namespace
