/*
 * Turns a time into checked local-time text. FormatLocalTime wraps localtime_r and strftime.
 * FileTimeText insists on exactly eight digits, '-', six digits. FileTimeTextOrNow falls back to
 * the current time, then to a fixed text.
 */
#include "TimeText.h"

bool FormatLocalTime(time_t when, const char *format, std::string *out) {
    struct tm parts;
    if (!localtime_r(&when, &parts)) return false;
    char text[128];
    const size_t n = std::strftime(text, sizeof text, format, &parts);
    // strftime returns 0 both when 128 bytes are too few and when the text is empty, and either
    // counts as failure.
    if (n == 0) return false;
    out->assign(text, n);
    return true;
}

bool FileTimeText(time_t when, std::string *out) {
    std::string text;
    if (!FormatLocalTime(when, "%Y%m%d-%H%M%S", &text) || text.size() != 15) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (i == 8 ? text[i] != '-' : !digit) return false;
    }
    *out = text;
    return true;
}

std::string FileTimeTextOrNow(time_t when) {
    std::string text;
    if (FileTimeText(when, &text) || FileTimeText(std::time(nullptr), &text)) return text;
    return "19700101-000000";
}
