// Bytes of the JSON device protocol: message heads, the compact JSON text the
// device expects, request bodies and the readers of the device's replies.
#include <json/json.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "ByteOrder.h"
#include "Secrets.h"
#include "HzxmParser.h"
#include "MD5.h"
#include "WQLog.h"

namespace {


void AppendEscaped(std::string &out, const std::string &text) {
    out += '"';
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", c);
                out += esc;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

// Writes a value in the spaced layout the device expects, e.g. { "a" : 1, "b" : [ 2, 3 ] },
// recursing into arrays and objects.
void WriteValue(std::string &out, const Json::Value &v) {
    switch (v.type()) {
    case Json::nullValue: out += "null"; break;
    case Json::intValue: out += std::to_string(v.asLargestInt()); break;
    case Json::uintValue: out += std::to_string(v.asLargestUInt()); break;
    case Json::realValue: {
        char text[32];
        // %.17g keeps enough digits for a double to read back as the same value.
        std::snprintf(text, sizeof text, "%.17g", v.asDouble());
        out += text;
        break;
    }
    case Json::stringValue: AppendEscaped(out, v.asString()); break;
    case Json::booleanValue: out += v.asBool() ? "true" : "false"; break;
    case Json::arrayValue: {
        out += "[ ";
        for (Json::ArrayIndex i = 0; i < v.size(); ++i) {
            if (i) out += ", ";
            WriteValue(out, v[i]);
        }
        out += " ]";
        break;
    }
    case Json::objectValue: {
        // Members are sorted so the output depends only on the names, not on the order they were
        // set in.
        std::vector<std::string> names = v.getMemberNames();
        std::sort(names.begin(), names.end());   // plain byte order
        out += "{ ";
        for (size_t i = 0; i < names.size(); ++i) {
            if (i) out += ", ";
            AppendEscaped(out, names[i]);
            out += " : ";
            WriteValue(out, v[names[i]]);
        }
        out += " }";
        break;
    }
    }
}

// Finishes a body: the text, one line feed, a terminating zero; -1 when it
// does not fit one request.
int EmitBody(const Json::Value &root, char *out) {
    // The line feed counts towards the limit and the returned length; the terminating zero does
    // not, so out needs kHzxmMaxRequestBody + 1 bytes.
    std::string text = CompactJsonWriter(root);
    text += '\n';
    if (text.size() > kHzxmMaxRequestBody) {
        WQLog("request body of %zu bytes does not fit one message", text.size());
        out[0] = '\0';
        return -1;
    }
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return static_cast<int>(text.size());
}

// Indexes 0 to 6 of the table; any other action reads as "Claim".
const char *PlayBackActionText(int action) {
    static const char *const texts[] = {"Claim", "Start", "Stop", "Pause", "Fast", "Continue", "Locate"};
    return action >= 0 && action <= 6 ? texts[action] : "Claim";
}

// Types 2 and 7 both give "A".
const char *EventLetter(int fileType) {
    switch (fileType) {
    case 2: return "A";
    case 3: return "*";
    case 4: return "H";
    case 6: return "M";
    case 7: return "A";
    default: return "R";   // 1, 5 and everything outside the table
    }
}

// Command 5 maps to the first entry, e.g. 9 gives "DirectionUp"; 19 and 20 have no text and return
// null, as does anything outside 5 to 28.
const char *PtzCommandText(int command) {
    static const char *const texts[] = {
        "ZoomWide", "ZoomTile", "FocusNear", "FocusFar", "DirectionUp", "DirectionDown", "DirectionLeft",
        "DirectionRight", "IRISLarge", "IRISSmall", "StartTour", "GotoPreset", "SetPreset", "ClearPreset",
        nullptr, nullptr, "DirectionLeftUp", "DirectionLeftDown", "DirectionRightDown", "DirectionRightUp",
        "StopTour", "ClearTour", "AddTour", "DeleteTour"};
    if (command < 5 || command > 28) return nullptr;
    return texts[command - 5];
}

// ---- reading

// Parses a reply body. Deeply nested or broken text gives false; the library
// may throw on nesting, which must never end a parser thread.
bool ParseJson(const std::string &body, Json::Value &root) {
    // Replies nest a few levels; a body nested deeper is refused before the
    // library recurses into it.
    constexpr int kMaxDepth = 64;
    // Counts brackets outside strings only, so a bracket inside a quoted value does not count
    // towards the depth.
    int depth = 0;
    bool inString = false, escaped = false;
    for (char c : body) {
        if (inString) {
            // Tracks backslashes so an escaped quote does not end the string.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxDepth) {
                WQLog("reply body nested too deeply");
                root = Json::Value();
                return false;
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    // The pre-scan passed; the library still reports its own errors through the return value or by
    // throwing, and both end here as false.
    try {
        Json::CharReaderBuilder builder;
        builder["collectComments"] = false;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        return reader->parse(body.data(), body.data() + body.size(), &root, &errors);
    } catch (const std::exception &e) {
        WQLog("reply body rejected: %s", e.what());
        root = Json::Value();
        return false;
    }
}

// Member names of an object in byte order; empty for anything else.
std::vector<std::string> SortedNames(const Json::Value &v) {
    // Replies are read by member position in this order, not by name, so every reader checks the
    // member count before indexing.
    if (!v.isObject()) return {};
    std::vector<std::string> names = v.getMemberNames();
    std::sort(names.begin(), names.end());
    return names;
}

// An integer member: null reads as 0; any other non-number is "missing".
bool ReadInt(const Json::Value &v, int &out) {
    // A member that is absent reads as null, so it gives 0 and still counts as present.
    if (v.isNull()) {
        out = 0;
        return true;
    }
    if (v.isBool()) {
        out = v.asBool() ? 1 : 0;
        return true;
    }
    // Only numbers that convert to an int are taken; a string holding digits counts as missing.
    if ((v.isInt() || v.isUInt() || v.isDouble()) && v.isConvertibleTo(Json::intValue)) {
        out = v.asInt();
        return true;
    }
    return false;
}

// A text member: anything but a string reads as empty text.
std::string ReadText(const Json::Value &v) {
    // Non-strings log their styled text to stdout and give an empty string, which the time and
    // size readers turn into zeros.
    if (v.isString()) return v.asString();
    std::printf("Value::asCString:%s failed!\n", v.toStyledString().c_str());
    std::fflush(stdout);
    return std::string();
}

// Reads at most count decimal digits from `from`, stopping at the first non-digit or the end, e.g.
// "12x4" from 0 with 4 gives 12; nothing read gives 0.
int ReadDigits(const std::string &text, size_t from, size_t count) {
    int value = 0;
    for (size_t i = from; i < from + count && i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9') break;
        value = value * 10 + (c - '0');
    }
    return value;
}

// Text up to the first zero byte.
std::string TextBefore0(const uint8_t *bytes, size_t count) {
    // Without a zero byte the whole count is taken.
    const void *zero = std::memchr(bytes, 0, count);
    size_t len = zero ? static_cast<size_t>(static_cast<const uint8_t *>(zero) - bytes) : count;
    return std::string(reinterpret_cast<const char *>(bytes), len);
}

}  // namespace

// ---------------------------------------------------------------- free helpers

std::string CompactJsonWriter(const Json::Value &value) {
    std::string out;
    // An empty object prints as {  } with two spaces.
    if (value.isObject() && value.empty()) return "{  }";
    WriteValue(out, value);
    return out;
}

void FormatDeviceTime(const _DateTime &t, char out[20]) {
    // Clamping keeps the text at 19 characters plus the zero, e.g. a year of 12345 prints as 9999
    // and a negative field as 00.
    auto clamp = [](int v, int hi) { return v < 0 ? 0 : (v > hi ? hi : v); };
    std::snprintf(out, 20, "%04d-%02d-%02d %02d:%02d:%02d", clamp(t.year, 9999), clamp(t.month, 99),
                  clamp(t.day, 99), clamp(t.hour, 99), clamp(t.minute, 99), clamp(t.second, 99));
}

// Reads fixed positions of "YYYY-MM-DD HH:MM:SS"; a field that is short or not digits reads as 0.
_DateTime ParseDeviceTime(const std::string &text) {
    _DateTime t{};
    t.year = static_cast<int16_t>(ReadDigits(text, 0, 4));
    t.month = static_cast<int16_t>(ReadDigits(text, 5, 2));
    t.day = static_cast<uint8_t>(ReadDigits(text, 8, 2));
    t.hour = static_cast<uint8_t>(ReadDigits(text, 11, 2));
    t.minute = static_cast<uint8_t>(ReadDigits(text, 14, 2));
    t.second = static_cast<uint8_t>(ReadDigits(text, 17, 2));
    t.minsecond = 0;
    return t;
}

// Bit layout from the bottom: second 6 bits, minute 6, hour 5, day 5, month 4, then 6 bits of
// years after 2000. For example 0x1041 gives second 1, minute 1, hour 1.
void UnpackDeviceTime(uint32_t packed, _DateTime *out) {
    out->second = static_cast<uint8_t>(packed & 0x3F);
    out->minute = static_cast<uint8_t>((packed >> 6) & 0x3F);
    out->hour = static_cast<uint8_t>((packed >> 12) & 0x1F);
    out->day = static_cast<uint8_t>((packed >> 17) & 0x1F);
    out->month = static_cast<int16_t>((packed >> 22) & 0x0F);
    out->year = static_cast<int16_t>(((packed >> 26) & 0x3F) + 2000);
}

// ---------------------------------------------------------------- builders

std::string HzxmParser::SessionText() const {
    char text[16];
    // Lower-case hex without padding, e.g. session 0x1a gives "0x1a"; the keep-alive body pads to
    // eight digits instead.
    std::snprintf(text, sizeof text, "0x%x", m_sessionId.load());
    return text;
}

// Fills only the start byte, the session at offset 4 and the message id at offset 14; the body
// length at offset 16 is left zero for the sender to set.
void HzxmParser::MakeCommandHeader(uint16_t messageId, uint8_t head[16]) const {
    std::memset(head, 0, 16);
    head[0] = 0xFF;
    head[1] = 0;
    WriteLE32(head + 4, m_sessionId.load());
    WriteLE16(head + 14, messageId);
}

int HzxmParser::MakeLoginJson(const char *user, const char *password, char *out) const {
    char digest[9];
    // The digest is 8 characters; the zero is set here so the buffer reads as text whatever the
    // digest call wrote there.
    MakeLoginPasswordDigest(digest, password ? password : "");
    digest[8] = '\0';
    Json::Value root(Json::objectValue);
    root["EncryptType"] = "MD5";
    root["LoginType"] = "DVRIP-Mobile";
    root["PassWord"] = digest;
    root["UserName"] = user ? user : "";
    int n = EmitBody(root, out);
    // Wiped after the body is built, on the failure path too.
    WipeSecret(digest, sizeof digest);
    return n;
}

int HzxmParser::MakeKeepAliveJson(char *out) const {
    char session[16];
    // Padded to eight hex digits, e.g. "0x0000001a", unlike SessionText.
    std::snprintf(session, sizeof session, "0x%08x", m_sessionId.load());
    Json::Value root(Json::objectValue);
    root["Name"] = "KeepAlive";
    root["session_id"] = session;
    return EmitBody(root, out);
}

int HzxmParser::MakeMonitorJson(int channel, int streamType, int action, char *out) const {
    Json::Value param(Json::objectValue);
    param["Channel"] = channel;
    param["CombinMode"] = "NONE";
    param["StreamType"] = streamType ? "Extra" : "Main";
    param["TransMode"] = "TCP";
    Json::Value op(Json::objectValue);
    // Any action other than the claim is sent as "Start".
    op["Action"] = action == HZXM_MONITOR_CLAIM ? "Claim" : "Start";
    op["Parameter"] = param;
    Json::Value root(Json::objectValue);
    root["Name"] = "OPMonitor";
    root["OPMonitor"] = op;
    root["SessionID"] = SessionText();
    return EmitBody(root, out);
}

int HzxmParser::MakePlayBackJson(const _VideoFileInfo &file, int action, char *out) const {
    char start[20], end[20];
    FormatDeviceTime(file.StartTime, start);
    FormatDeviceTime(file.EndTime, end);
    Json::Value param(Json::objectValue);
    // strnlen bounds the name, so a name filling the whole array without a zero still ends at the
    // array.
    param["FileName"] = std::string(file.VideoFileName, strnlen(file.VideoFileName, sizeof file.VideoFileName));
    param["PlayMode"] = "ByName";
    param["TransMode"] = "TCP";
    param["Value"] = m_channel.load();
    Json::Value op(Json::objectValue);
    op["Action"] = PlayBackActionText(action);
    op["EndTime"] = end;
    op["Parameter"] = param;
    op["StartTime"] = start;
    Json::Value root(Json::objectValue);
    root["Name"] = "OPPlayBack";
    root["OPPlayBack"] = op;
    root["SessionID"] = SessionText();
    return EmitBody(root, out);
}

int HzxmParser::MakeFileQueryJson(const _DateTime &startTime, const _DateTime &endTime, int channel, int fileType,
                                  char *out) const {
    char start[20], end[20];
    FormatDeviceTime(startTime, start);
    FormatDeviceTime(endTime, end);
    Json::Value op(Json::objectValue);
    op["BeginTime"] = start;
    op["Channel"] = channel;
    op["DriverTypeMask"] = "0x0000FFFF";
    op["EndTime"] = end;
    op["Event"] = EventLetter(fileType);
    op["Type"] = "h264";
    Json::Value root(Json::objectValue);
    root["Name"] = "OPFileQuery";
    root["OPFileQuery"] = op;
    root["SessionID"] = SessionText();
    return EmitBody(root, out);
}

int HzxmParser::MakePtzJson(int command, int parameter, int channel, uint32_t sessionId, int start,
                            char *out) const {
    // Defaults, kept for commands 27 and 28 and anything outside the cases below: preset is the
    // parameter, step 5, tour 1.
    int chan = channel, preset = parameter, step = 5, tour = 1;
    // Movement, zoom, focus and iris commands: the parameter becomes the step; preset is 65535 on
    // start and -1 on stop.
    if ((command >= 5 && command <= 14) || (command >= 21 && command <= 24)) {
        preset = start ? 65535 : -1;
        step = parameter;
        tour = 0;
    } else if (command >= 16 && command <= 18) {
        chan = start ? channel : -1;
        step = 0;
        tour = 0;
    } else if (command == 15 || command == 25 || command == 26) {
        preset = 0;
        step = 0;
        tour = 1;
    }
    Json::Value aux(Json::objectValue);
    aux["Number"] = 0;
    aux["Status"] = "On";
    Json::Value param(Json::objectValue);
    param["AUX"] = aux;
    param["Channel"] = chan;
    param["MenuOpts"] = "Enter";
    param["Pattern"] = "Start";
    param["Preset"] = preset;
    param["Step"] = step;
    param["Tour"] = tour;
    Json::Value op(Json::objectValue);
    // Commands without a text leave Command out of the body.
    if (const char *text = PtzCommandText(command)) op["Command"] = text;
    op["Parameter"] = param;
    char session[16];
    // Uses the session passed in, not the parser's own.
    std::snprintf(session, sizeof session, "0x%x", sessionId);
    Json::Value root(Json::objectValue);
    root["Name"] = "OPPTZControl";
    root["OPPTZControl"] = op;
    root["SessionID"] = session;
    return EmitBody(root, out);
}

// ---------------------------------------------------------------- readers

int HzxmParser::ParseLoginReply(const uint8_t *bytes, size_t count) {
    if (!bytes || count < kHzxmHeadSize) return 0;
    // The session id is taken from the first reply head while none is known, before the message id
    // is checked.
    if (m_sessionId.load() == 0) m_sessionId.store(ReadLE32(bytes + 4));
    if (ReadLE16(bytes + 14) != HZXM_LOGIN_RSP) return 0;

    // Body: what follows the head, as far as the head says and up to a zero.
    size_t bodyLen = count - kHzxmHeadSize;
    uint32_t announced = ReadLE32(bytes + 16);
    // The body is the shorter of what arrived and what the head announces, cut again at the first
    // zero.
    if (announced < bodyLen) bodyLen = announced;
    Json::Value root;
    ParseJson(TextBefore0(bytes + kHzxmHeadSize, bodyLen), root);
    std::vector<std::string> names = SortedNames(root);
    int interval = 0, channels = 0, result = 0;
    // Interval, channel count and result are the first, second and fifth members in byte order;
    // fewer than five members, or a non-number there, counts as a failed connect.
    if (names.size() < 5 || !ReadInt(root[names[0]], interval) || !ReadInt(root[names[1]], channels) ||
        !ReadInt(root[names[4]], result)) {
        WQLog("login reply not understood (%zu members)", names.size());
        m_status.store(Statue_CONNECT_FAIL);
        return 0;
    }
    // The interval is in seconds; keep the product within an int.
    int64_t ms = static_cast<int64_t>(std::max(0, std::min(interval, 86400))) * m_timings.keepAliveUnitMs;
    m_keepAliveMs.store(static_cast<int>(std::min<int64_t>(ms, INT_MAX)));
    m_channelCount.store(channels);

    switch (result) {
    // Only result 100 logs in; the channel count and keep-alive interval are stored whatever the
    // result.
    case 100:
        m_status.store(Statue_CONNECTED);
        m_loggedIn.store(true);
        return 1;
    case 104: case 207: case 212: m_status.store(-4); break;
    case 106: case 205: m_status.store(Statue_USER_ERROR); break;
    case 107: case 204: case 206: m_status.store(Statue_NO_AUTHORITY); break;
    case 203: case 214: case 215: m_status.store(Statue_PASSWORD_ERROR); break;
    default: m_status.store(Statue_CONNECT_FAIL); break;
    }
    WQLog("login refused by the device (result %d)", result);
    return 0;
}

void HzxmParser::CheckActionReply(const std::string &body) {
    Json::Value root;
    ParseJson(body, root);
    std::vector<std::string> names = SortedNames(root);
    int result = 0;
    // The result is the second member in byte order; a reply too short or unreadable changes
    // nothing.
    if (names.size() < 2 || !ReadInt(root[names[1]], result)) return;
    if (result == 107) m_status.store(Statue_NO_AUTHORITY);
}

void HzxmParser::ParseFileList(const std::string &body) {
    Json::Value root;
    ParseJson(body, root);
    std::vector<std::string> names = SortedNames(root);
    // Three members means no files were found; four carries the list as its second member; any
    // other count leaves the count as it was.
    if (names.size() == 3) {
        m_searchCount.store(0);
        return;
    }
    if (names.size() != 4) return;
    const Json::Value &list = root[names[1]];
    if (list.isNull()) {
        m_searchCount.store(0);
        return;
    }
    if (!list.isArray()) {
        WQLog("file list reply without a list");
        return;
    }
    int listed = 0;
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        const Json::Value &entry = list[i];
        std::vector<std::string> fields = SortedNames(entry);
        // Begin time, end time, size and name are the first, third, fourth and fifth fields in
        // byte order.
        if (fields.size() < 5) {
            WQLog("file list entry %u has %zu members; skipped", i, fields.size());
            continue;
        }
        std::string begin = ReadText(entry[fields[0]]);
        std::string end = ReadText(entry[fields[2]]);
        std::string size = ReadText(entry[fields[3]]);
        std::string name = ReadText(entry[fields[4]]);
        // Counted before a record is taken, so the reported count includes entries that found no
        // free record.
        ++listed;
        _VideoFileInfo *file = m_videoFiles.GetFreeNote();
        if (!file) continue;
        std::memset(static_cast<void *>(file), 0, sizeof *file);
        // Names that do not fit are cut, keeping the terminating zero.
        size_t len = std::min(name.size(), sizeof file->VideoFileName - 1);
        std::memcpy(file->VideoFileName, name.data(), len);
        file->nFileNameLength = static_cast<uint32_t>(len);
        // The size is hex kilobytes, e.g. "0x10" gives 16384 bytes; a size whose bytes would pass
        // 32 bits is stored as UINT32_MAX.
        unsigned long long kb = std::strtoull(size.c_str(), nullptr, 16);   // "0x" prefix allowed
        unsigned long long bytes = kb > UINT32_MAX / 1024ull ? UINT32_MAX : kb * 1024ull;
        file->nFileSize = static_cast<uint32_t>(bytes);
        // The channel is the three digits at offset 18 of the name, minus one: "001" gives 0, and
        // non-digits there give -1.
        file->Channel = static_cast<int16_t>(ReadDigits(name, 18, 3) - 1);
        file->StartTime = ParseDeviceTime(begin);
        file->EndTime = ParseDeviceTime(end);
        m_videoFiles.AddDataNote(file);
    }
    m_searchCount.store(listed);
}

void HzxmParser::ParseAlarm(const std::string &body) {
    Json::Value root;
    ParseJson(body, root);
    std::vector<std::string> names = SortedNames(root);
    if (names.empty()) return;
    // The alarm is the first member; its channel, kind and time are its first three fields in byte
    // order.
    const Json::Value &alarm = root[names[0]];
    std::vector<std::string> fields = SortedNames(alarm);
    if (fields.size() < 3) return;
    int channel = 0;
    if (!ReadInt(alarm[fields[0]], channel)) return;
    std::string kind = ReadText(alarm[fields[1]]);
    std::string when = ReadText(alarm[fields[2]]);
    static const struct {
        const char *kind;
        int16_t type;
    } kinds[] = {{"VideoMotion", 2},    {"VideoLoss", 3},      {"StorageLowSpace", 4}, {"VideoBlind", 5},
                 {"StorageFailure", 7}, {"StorageNotExist", 7}, {"LocalIO", 20}};
    // Kinds not in the table queue nothing; StorageFailure and StorageNotExist share type 7.
    for (const auto &k : kinds) {
        if (kind != k.kind) continue;
        // Alarms are handed out only while live: keep the newest few meanwhile.
        constexpr int32_t kMaxQueuedAlarms = 256;
        // Drops the oldest alarms until fewer than 256 remain; a failed take stops the loop so it
        // cannot spin.
        while (m_alarms.GetLeftSize() >= kMaxQueuedAlarms)
            if (!m_alarms.TakeOldest([](_AlarmInfo &) {})) break;
        _AlarmInfo *a = m_alarms.GetFreeNote();
        if (!a) return;
        std::memset(a, 0, sizeof *a);
        a->nAlarmType = k.type;
        a->Channel = static_cast<int16_t>(channel);
        a->AlarmTime = ParseDeviceTime(when);
        m_alarms.AddDataNote(a);
        return;
    }
}
