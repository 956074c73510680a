/*
 * Writes one line to standard error: the local date and time with milliseconds, then the formatted
 * message. The whole line is cut to 2048 bytes by snprintf.
 */
#include "WQLog.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <sys/time.h>

#include <string>

#include "TimeText.h"

void WQLog(const char *format, ...) {
    char line[2048];
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    std::string stamp;
    if (!FormatLocalTime(tv.tv_sec, "%Y-%m-%d %H:%M:%S", &stamp)) stamp = "(no time)";
    int n = std::snprintf(line, sizeof line, "%s", stamp.c_str());
    // tv_usec / 1000 gives milliseconds: 123456 microseconds prints ".123".
    n += std::snprintf(line + n, sizeof line - n, ".%03d ", static_cast<int>(tv.tv_usec / 1000));
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(line + n, sizeof line - n, format, ap);
    va_end(ap);
    std::fprintf(stderr, "%s\n", line);
}
