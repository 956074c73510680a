#pragma once
// Local times as text, checked. A time the C library cannot break down (a
// clock or a file far outside any calendar) gives an error, never the text of
// an unset `struct tm`.
#include <ctime>
#include <string>

// `format` (strftime) applied to `when` in local time. False, with `out`
// untouched, when localtime_r or strftime fails or the text is empty.
bool FormatLocalTime(time_t when, const char *format, std::string *out);

// "yyyyMMdd-HHmmss" of `when` in local time: eight digits, '-', six digits,
// as files are named. False when `when` cannot be written so (years before
// 1000 or after 9999, or beyond what the C library can break down).
bool FileTimeText(time_t when, std::string *out);

// The same text, never failing: that of `when`, else of the current time,
// else "19700101-000000".
std::string FileTimeTextOrNow(time_t when);
