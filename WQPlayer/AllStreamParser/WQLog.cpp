#include "WQLog.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <sys/time.h>

void WQLog(const char *format, ...) {
    char line[2048];
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tmv;
    localtime_r(&tv.tv_sec, &tmv);
    int n = static_cast<int>(strftime(line, sizeof line, "%Y-%m-%d %H:%M:%S", &tmv));
    n += std::snprintf(line + n, sizeof line - n, ".%03d ", static_cast<int>(tv.tv_usec / 1000));
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(line + n, sizeof line - n, format, ap);
    va_end(ap);
    std::fprintf(stderr, "%s\n", line);
}
