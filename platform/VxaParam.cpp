/*
 * Builds and reads connection-parameter records: a fixed table of key names, a list of key/value
 * slots, and the comma-separated key=value text kept in step with them. Create fills the key
 * table. SetValue both stores a slot and appends a pair to the text. Parse splits a text back into
 * SetValue calls, so a parsed record also rebuilds its own text. The typed getters find the first
 * slot for a key and check the value's form. Each vendor maker or parser creates a temporary
 * record, works through it and destroys it before returning.
 */
#include "VxaParam.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

// Only the first 11 of the VXA_PARAM_KEY_NUM slots get names, in the order of the VXA_PARAM_ key
// constants. The rest stay empty, and FindKey and SetValue treat an empty name as no key.
void FillKeys(VXA_S_TOOLS_PARAM *p) {
    static const char *const names[] = {"VendorId",    "DevIp", "DevPort",     "DevUserName",
                                        "DevUserPwd",  "DevChNo", "DevId",     "DevStreamNo",
                                        "RtspUrl",     "SipUrl",  "HttpUrl"};
    std::memset(p->szKeys, 0, sizeof p->szKeys);
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i)
        std::snprintf(p->szKeys[i], sizeof p->szKeys[i], "%s", names[i]);
}

// The length check matters: strncmp alone would let key text "DevI" match the name "DevIp".
int FindKey(VXA_S_TOOLS_PARAM *p, const char *key, size_t len) {
    for (int i = 0; i < VXA_PARAM_KEY_NUM; ++i)
        if (p->szKeys[i][0] && std::strlen(p->szKeys[i]) == len && std::strncmp(p->szKeys[i], key, len) == 0)
            return i;
    return -1;
}

// A whole decimal number, optional leading '-', nothing else.
bool ParseDecimal(const char *text, long long lo, long long hi, long long *out) {
    // strtoll alone would accept leading spaces, a '+' or trailing text, so the digit scan below
    // rejects " 12", "+12" and "12a" first. A lone "-" fails, while "-0" passes. Example: GetShort
    // on "65536" passes the scan but fails the upper bound of 65535.
    if (!text || !*text) return false;
    const char *s = text;
    if (*s == '-') ++s;
    if (!*s) return false;
    for (const char *c = s; *c; ++c)
        if (*c < '0' || *c > '9') return false;
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(text, &end, 10);
    // ERANGE catches numbers beyond long long, and lo/hi then narrow the result to the caller's
    // range.
    if (errno == ERANGE || !end || *end || v < lo || v > hi) return false;
    *out = v;
    return true;
}

}  // namespace

VXA_H_PARAM VXA_F_TOOLS_PARAM_Create() {
    auto *p = new (std::nothrow) VXA_S_TOOLS_PARAM;
    if (!p) return nullptr;
    std::memset(p, 0, sizeof *p);
    FillKeys(p);
    return p;
}

void VXA_F_TOOLS_PARAM_Destroy(VXA_H_PARAM p) { delete p; }

// Keeps the key table, so the record can take a new text; only the values and the text are
// emptied.
void VXA_F_TOOLS_PARAM_Clear(VXA_H_PARAM p) {
    if (!p) return;
    std::memset(p->values, 0, sizeof p->values);
    p->iValueNum = 0;
    p->szText[0] = 0;
}

int VXA_F_TOOLS_PARAM_SetValue(VXA_H_PARAM p, int key, const char *value) {
    // The key must be in range and have a name, so keys 11 to 49 are refused. A key that is
    // already set is not replaced: a second slot and a second pair are added, and GetValue keeps
    // returning the first.
    if (!p || !value || key < 0 || key >= VXA_PARAM_KEY_NUM || !p->szKeys[key][0]) return 0;
    if (p->iValueNum >= VXA_PARAM_KEY_NUM) return 0;
    size_t vlen = std::strlen(value);
    // A comma would end the value early and start a pair of its own.
    if (vlen >= VXA_PARAM_VALUE_LEN || std::strchr(value, ',')) return 0;
    size_t used = std::strlen(p->szText);
    // Needs room for the value plus 32 bytes for the key name, '=', ',' and the terminator.
    // Example: with 1000 bytes used, 24 are left, so even a 5-byte value, which needs 37, is
    // refused.
    if (VXA_PARAM_TEXT_LEN - used < vlen + 32) return 0;
    VXA_S_TOOLS_PARAM_VALUE &slot = p->values[p->iValueNum];
    slot.iKey = key;
    std::memcpy(slot.szValue, value, vlen + 1);
    // The first pair gets no leading comma and later ones do, giving text such as
    // "VendorId=1004,DevId=7".
    std::snprintf(p->szText + used, VXA_PARAM_TEXT_LEN - used, used ? ",%s=%s" : "%s=%s", p->szKeys[key], value);
    ++p->iValueNum;
    return 1;
}

const char *VXA_F_TOOLS_PARAM_GetText(VXA_H_PARAM p) { return p ? p->szText : nullptr; }

// Adds to whatever the record already holds rather than clearing it. A text with no '=', or a pair
// starting with '=', ends parsing with success, so an empty text returns 1.
int VXA_F_TOOLS_PARAM_Parse(VXA_H_PARAM p, const char *text) {
    if (!p || !text) return 0;
    const char *pos = text;
    for (;;) {
        const char *eq = std::strchr(pos, '=');
        if (!eq || eq == pos) return 1;
        const char *valueStart = eq + 1;
        const char *comma = std::strchr(valueStart, ',');
        const char *valueEnd = comma ? comma : valueStart + std::strlen(valueStart);
        // The key runs back to the previous comma, so "junk,DevIp=1" yields the key "junk,DevIp",
        // which matches nothing, and that pair is skipped. A value may contain '=', since only a
        // comma ends it.
        size_t klen = static_cast<size_t>(eq - pos);
        size_t vlen = static_cast<size_t>(valueEnd - valueStart);
        // Unknown keys, and keys or values that are too long, are skipped without failing. Only a
        // refused SetValue, such as one that finds the text or the slot table full, makes Parse
        // return 0.
        if (klen < 64 && vlen < VXA_PARAM_VALUE_LEN) {
            int key = FindKey(p, pos, klen);
            if (key >= 0) {
                std::string value(valueStart, vlen);
                if (!VXA_F_TOOLS_PARAM_SetValue(p, key, value.c_str())) return 0;
            }
        }
        if (!comma) return 1;
        pos = comma + 1;
    }
}

// Returns the first slot stored for the key. The pointer lives inside the record and is freed with
// it.
const char *VXA_F_TOOLS_PARAM_GetValue(VXA_H_PARAM p, int key) {
    if (!p) return nullptr;
    for (int i = 0; i < p->iValueNum; ++i)
        if (p->values[i].iKey == key) return p->values[i].szValue;
    return nullptr;
}

int VXA_F_TOOLS_PARAM_GetShort(VXA_H_PARAM p, int key, uint16_t *out) {
    long long v;
    if (!out || !ParseDecimal(VXA_F_TOOLS_PARAM_GetValue(p, key), 0, 65535, &v)) return 0;
    *out = static_cast<uint16_t>(v);
    return 1;
}

int VXA_F_TOOLS_PARAM_GetInt(VXA_H_PARAM p, int key, int *out) {
    long long v;
    if (!out || !ParseDecimal(VXA_F_TOOLS_PARAM_GetValue(p, key), INT_MIN, INT_MAX, &v)) return 0;
    *out = static_cast<int>(v);
    return 1;
}

int VXA_F_TOOLS_PARAM_GetString(VXA_H_PARAM p, int key, int size, char *out) {
    const char *v = VXA_F_TOOLS_PARAM_GetValue(p, key);
    if (!v || !out || size <= 0) return 0;
    // Truncates silently to size-1 bytes: a 70-byte password read into 64 bytes keeps 63.
    std::snprintf(out, static_cast<size_t>(size), "%s", v);
    return 1;
}

// ---------------------------------------------------------------- vendors

namespace {

// Writes six pairs in a fixed key order. A value with a comma, or any other failed step, leaves
// out untouched and returns 0. On success all 1024 text bytes are copied, so out must hold that
// many.
int MakeSix(char *out, int vendor, const char *ip, uint16_t port, const char *user, const char *pwd, int ch) {
    if (!out || !ip || !user || !pwd) return 0;
    VXA_H_PARAM p = VXA_F_TOOLS_PARAM_Create();
    if (!p) return 0;
    char vendorText[16], portText[8], chText[16];
    std::snprintf(vendorText, sizeof vendorText, "%d", vendor);
    std::snprintf(portText, sizeof portText, "%u", static_cast<unsigned>(port));
    std::snprintf(chText, sizeof chText, "%d", ch);
    int ok = VXA_F_TOOLS_PARAM_SetValue(p, VXA_PARAM_VendorId, vendorText) &&
             VXA_F_TOOLS_PARAM_SetValue(p, VXA_PARAM_DevIp, ip) &&
             VXA_F_TOOLS_PARAM_SetValue(p, VXA_PARAM_DevPort, portText) &&
             VXA_F_TOOLS_PARAM_SetValue(p, VXA_PARAM_DevUserName, user) &&
             VXA_F_TOOLS_PARAM_SetValue(p, VXA_PARAM_DevUserPwd, pwd) &&
             VXA_F_TOOLS_PARAM_SetValue(p, VXA_PARAM_DevChNo, chText);
    if (ok) std::memcpy(out, p->szText, VXA_PARAM_TEXT_LEN);
    VXA_F_TOOLS_PARAM_Destroy(p);
    return ok;
}

// A null vendor pointer means VendorId is neither read nor required. GetString cuts the IP to 39
// characters and the user name and password to 63, and the port must parse within 0 to 65535.
int ReadFive(const char *text, int *vendor, char *ip, uint16_t *port, char *user, char *pwd, int *ch) {
    if (!text || !ip || !port || !user || !pwd || !ch) return 0;
    VXA_H_PARAM p = VXA_F_TOOLS_PARAM_Create();
    if (!p) return 0;
    int ok = VXA_F_TOOLS_PARAM_Parse(p, text) &&
             (!vendor || VXA_F_TOOLS_PARAM_GetInt(p, VXA_PARAM_VendorId, vendor)) &&
             VXA_F_TOOLS_PARAM_GetString(p, VXA_PARAM_DevIp, 40, ip) &&
             VXA_F_TOOLS_PARAM_GetShort(p, VXA_PARAM_DevPort, port) &&
             VXA_F_TOOLS_PARAM_GetString(p, VXA_PARAM_DevUserName, 64, user) &&
             VXA_F_TOOLS_PARAM_GetString(p, VXA_PARAM_DevUserPwd, 64, pwd) &&
             VXA_F_TOOLS_PARAM_GetInt(p, VXA_PARAM_DevChNo, ch);
    VXA_F_TOOLS_PARAM_Destroy(p);
    return ok;
}

}  // namespace

int VXA_F_MPI_MON_VCP_SetConnParam(char *out, int vendor, const char *ip, uint16_t port, const char *user,
                                   const char *pwd, int ch) {
    return MakeSix(out, vendor, ip, port, user, pwd, ch);
}

int VXA_F_MPI_MON_VCP_V1004_SetConnParam(char *out, int devId, int ch) {
    if (!out) return 0;
    VXA_H_PARAM p = VXA_F_TOOLS_PARAM_Create();
    if (!p) return 0;
    char idText[16], chText[16];
    std::snprintf(idText, sizeof idText, "%d", devId);
    std::snprintf(chText, sizeof chText, "%d", ch);
    int ok = VXA_F_TOOLS_PARAM_SetValue(p, VXA_PARAM_VendorId, "1004") &&
             VXA_F_TOOLS_PARAM_SetValue(p, VXA_PARAM_DevId, idText) &&
             VXA_F_TOOLS_PARAM_SetValue(p, VXA_PARAM_DevChNo, chText);
    if (ok) std::memcpy(out, p->szText, VXA_PARAM_TEXT_LEN);
    VXA_F_TOOLS_PARAM_Destroy(p);
    return ok;
}

int VXA_F_MPI_MON_VCP_WQSP_SetConnParam(char *out, const char *ip, uint16_t port, const char *user, const char *pwd,
                                        int ch) {
    return MakeSix(out, 1005, ip, port, user, pwd, ch);
}

int VXA_F_MPI_MON_VCP_V1006_SetConnParam(char *out, const char *ip, uint16_t port, const char *user, const char *pwd,
                                         int ch) {
    return MakeSix(out, 1006, ip, port, user, pwd, ch);
}

int VXA_F_MPI_MON_VCP_V2060_SetConnParam(char *out, const char *ip, uint16_t port, const char *user, const char *pwd,
                                         int ch) {
    return MakeSix(out, 2060, ip, port, user, pwd, ch);
}

int VXA_F_MPI_MON_VCP_V2080_SetConnParam(char *out, const char *ip, uint16_t port, const char *user, const char *pwd,
                                         int ch) {
    return MakeSix(out, 2080, ip, port, user, pwd, ch);
}

int VXA_F_MPI_MON_VCP_V1004_GetConnParam(const char *text, int *devId, int *ch) {
    if (!text || !devId || !ch) return 0;
    VXA_H_PARAM p = VXA_F_TOOLS_PARAM_Create();
    if (!p) return 0;
    // Only DevId and DevChNo are read; the text's VendorId is not checked.
    int ok = VXA_F_TOOLS_PARAM_Parse(p, text) && VXA_F_TOOLS_PARAM_GetInt(p, VXA_PARAM_DevId, devId) &&
             VXA_F_TOOLS_PARAM_GetInt(p, VXA_PARAM_DevChNo, ch);
    VXA_F_TOOLS_PARAM_Destroy(p);
    return ok;
}

int VXA_F_MPI_MON_VCP_WQSP_GetConnParam(const char *text, char *ip, uint16_t *port, char *user, char *pwd, int *ch) {
    return ReadFive(text, nullptr, ip, port, user, pwd, ch);
}

int VXA_F_MPI_MON_VCP_GetConnParam(const char *text, char *ip, uint16_t *port, char *user, char *pwd, int *ch) {
    return ReadFive(text, nullptr, ip, port, user, pwd, ch);
}

int VXA_F_MPI_MON_VCP_GetConnParamEx(const char *text, int *vendor, char *ip, uint16_t *port, char *user, char *pwd,
                                     int *ch) {
    // Here the vendor is required, so a null pointer fails before anything is parsed.
    if (!vendor) return 0;
    return ReadFive(text, vendor, ip, port, user, pwd, ch);
}
