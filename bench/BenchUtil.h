#pragma once
// Clocks the benchmarks share. Clips are read and cut with the tests' own
// reader (wqtest::ReadFileBytes, wqtest::H264Clip).
#include <ctime>
#include <sys/resource.h>

namespace bench {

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

}  // namespace bench
