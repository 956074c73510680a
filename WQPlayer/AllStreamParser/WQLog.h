#pragma once
// The one logging function: a time-stamped line on standard error. Never pass
// a password, a login digest, a device record or a parameter dictionary.
void WQLog(const char *format, ...) __attribute__((format(printf, 1, 2)));
