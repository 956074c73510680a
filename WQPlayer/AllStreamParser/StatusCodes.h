#pragma once
// Status word shared by parsers, players and the application.
#include <string>

enum {
    Statue_READY = 0,
    Statue_PLAYING = 1,
    Statue_STOPPED = 2,
    Statue_CONNECT_FAIL = 3,
    Statue_CONNECTING = 4,
    Statue_CONNECTED = 5,
    Statue_PAUSE = 6,
    Statue_PASSWORD_ERROR = -1,
    Statue_USER_ERROR = -2,
    Statue_LOGIN_FAIL = -3,
    Statue_NET_ERROR = -9,
    Statue_NODATA_ERROR = -10,
    Statue_PACKET_ERROR = -11,
    Statue_CHANNEL_OVER = -13,
    Statue_MAX_USER = -14,
    Statue_RECORD_OVER = -15,
    Statue_NO_AUTHORITY = -16,
};

class WQPlayerDescription {
public:
    // Display text of a status code, looked up in the "DesStrings" table with
    // the English text as key and fallback; empty for -11 and unknown codes.
    static std::string localizedDescriptionWithCode(int code);
};

// The "DesStrings" localization table: English text → translated text. The
// compiled-in table is English (empty: every key is its own text); a
// translation can be installed in its place.
void SetDesStringsTable(const std::pair<const char *, const char *> *entries, int count);
// Looks a key up in "DesStrings"; the key itself when the table lacks it.
std::string DesString(const std::string &key);
