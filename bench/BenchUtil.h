#pragma once
// Clocks the benchmarks share. Clips are read and cut with the tests' own
// reader (wqtest::ReadFileBytes, wqtest::H264Clip).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sched.h>
#include <string>
#include <utility>
#include <vector>
#include <unistd.h>
#include <sys/resource.h>

namespace bench {

// A new folder "<prefix>-XXXXXX" under $TMPDIR (or /tmp); "" when it cannot
// be made.
inline std::string MakeTempDir(const char *prefix) {
    const char *tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    return mkdtemp(buf.data()) ? buf.data() : "";
}

// CPU time of the whole process (every thread), user plus system.
inline double ProcessCpuSeconds() {
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU time of the calling thread.
inline double ThreadCpuSeconds() {
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Processors this process may run on (taskset narrows them), and online.
inline int AllowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return int(sysconf(_SC_NPROCESSORS_ONLN));
    return CPU_COUNT(&set);
}
// The process's resident size now, in MiB.
inline double ResidentMiB() {
    long pages = 0, resident = 0;
    FILE *f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
    return resident * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

inline int OnlineCpus() { return int(sysconf(_SC_NPROCESSORS_ONLN)); }

// Median of repeated runs (0 for none).
inline double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Lowest and highest of repeated runs.
inline std::pair<double, double> Spread(const std::vector<double> &v) {
    if (v.empty()) return {0, 0};
    const auto lohi = std::minmax_element(v.begin(), v.end());
    return {*lohi.first, *lohi.second};
}

}  // namespace bench
