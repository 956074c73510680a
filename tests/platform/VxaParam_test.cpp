// Connection-parameter texts: parsing, makers and readers.
#include <gtest/gtest.h>

#include <string>

#include "VxaParam.h"

namespace {

std::string Get(VXA_H_PARAM p, int key) {
    const char *v = VXA_F_TOOLS_PARAM_GetValue(p, key);
    return v ? v : "<none>";
}

TEST(VxaParam, ParseCases) {
    std::string longValue(600, 'v');
    std::string fiftyOne;
    // Builds "DevIp=0,DevIp=1,...,DevIp=50", fifty-one pairs.
    for (int i = 0; i < 51; ++i) fiftyOne += (i ? ",DevIp=" : "DevIp=") + std::to_string(i);
    struct Case {
        std::string name, text;
        int result;
        int count;
        int key;
        std::string value;
    } cases[] = {
        {"unknown key skipped", "DevIp=10.0.0.5,Foo=1,DevPort=80", 1, 2, VXA_PARAM_DevPort, "80"},
        {"leading =", "=DevIp=1.2.3.4", 1, 0, VXA_PARAM_DevIp, "<none>"},
        {"600-character value skipped", "DevUserPwd=" + longValue + ",DevChNo=3", 1, 1, VXA_PARAM_DevChNo, "3"},
        {"51st pair refused", fiftyOne, 0, 50, VXA_PARAM_DevIp, "0"},
        {"first of two wins", "DevChNo=1,DevChNo=2", 1, 2, VXA_PARAM_DevChNo, "1"},
        {"case matters", "devip=1.2.3.4,DevIp=5.6.7.8", 1, 1, VXA_PARAM_DevIp, "5.6.7.8"},
        {"= inside a value", "DevUserPwd=a=b,DevChNo=1", 1, 2, VXA_PARAM_DevUserPwd, "a=b"},
        {"empty value", "DevUserName=,DevChNo=1", 1, 2, VXA_PARAM_DevUserName, ""},
        {"no pairs", "nothing here", 1, 0, VXA_PARAM_VendorId, "<none>"},
        {"64-character key skipped", std::string(64, 'k') + "=1,DevChNo=4", 1, 1, VXA_PARAM_DevChNo, "4"},
    };
    // Each case parses into a fresh handle: unknown keys, keys of 64 characters and values of 600
    // characters are skipped without failing the parse; a text with no pairs still returns 1; only
    // a 51st pair makes the result 0, with the first 50 kept.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        VXA_H_PARAM p = VXA_F_TOOLS_PARAM_Create();
        EXPECT_EQ(VXA_F_TOOLS_PARAM_Parse(p, c.text.c_str()), c.result);
        // Duplicates are both stored (count 2) but GetValue returns the first; a value is split
        // only at the first '=', so "a=b" survives.
        EXPECT_EQ(p->iValueNum, c.count);
        EXPECT_EQ(Get(p, c.key), c.value);
        VXA_F_TOOLS_PARAM_Destroy(p);
    }
}

TEST(VxaParam, SetValueChecksAndNumbers) {
    VXA_H_PARAM p = VXA_F_TOOLS_PARAM_Create();
    // Keys outside the named set are refused, as is a value holding a comma, which would otherwise
    // add a pair to the built text, and a 512-character value.
    EXPECT_EQ(VXA_F_TOOLS_PARAM_SetValue(p, 11, "x"), 0);   // unnamed key
    EXPECT_EQ(VXA_F_TOOLS_PARAM_SetValue(p, -1, "x"), 0);
    EXPECT_EQ(VXA_F_TOOLS_PARAM_SetValue(p, 50, "x"), 0);
    EXPECT_EQ(VXA_F_TOOLS_PARAM_SetValue(p, VXA_PARAM_DevUserPwd, "p,DevChNo=7"), 0);
    EXPECT_EQ(VXA_F_TOOLS_PARAM_SetValue(p, VXA_PARAM_DevUserPwd, std::string(512, 'a').c_str()), 0);
    // None of the refused calls left anything in the text.
    EXPECT_STREQ(VXA_F_TOOLS_PARAM_GetText(p), "");
    EXPECT_EQ(VXA_F_TOOLS_PARAM_SetValue(p, VXA_PARAM_DevIp, "10.0.0.5"), 1);
    EXPECT_EQ(VXA_F_TOOLS_PARAM_SetValue(p, VXA_PARAM_DevPort, "8000"), 1);
    // The text is rebuilt as key=value pairs joined by commas, in the order the keys were set.
    EXPECT_STREQ(VXA_F_TOOLS_PARAM_GetText(p), "DevIp=10.0.0.5,DevPort=8000");
    // The text has room for 1024 characters: a value that would not fit with
    // its key is refused.
    std::string big(500, 'b');
    // The first 500-character value still fits in the text with its key; a second one would push
    // it past 1024 characters and is refused.
    EXPECT_EQ(VXA_F_TOOLS_PARAM_SetValue(p, VXA_PARAM_RtspUrl, big.c_str()), 1);
    EXPECT_EQ(VXA_F_TOOLS_PARAM_SetValue(p, VXA_PARAM_SipUrl, big.c_str()), 0);
    VXA_F_TOOLS_PARAM_Clear(p);
    EXPECT_STREQ(VXA_F_TOOLS_PARAM_GetText(p), "");
    EXPECT_EQ(VXA_F_TOOLS_PARAM_GetValue(p, VXA_PARAM_DevIp), nullptr);
    VXA_F_TOOLS_PARAM_Destroy(p);

    struct Num {
        const char *text;
        int shortOk;
        int intOk;
        int value;
    } nums[] = {
        {"DevPort=4464", 1, 1, 4464}, {"DevPort=70000", 0, 1, 70000}, {"DevPort=65535", 1, 1, 65535},
        {"DevPort=-1", 0, 1, -1},     {"DevPort=12ab", 0, 0, 0},      {"DevPort=", 0, 0, 0},
        {"DevPort= 80", 0, 0, 0},     {"DevPort=+80", 0, 0, 0},       {"DevPort=99999999999", 0, 0, 0},
        {"DevChNo=1", 0, 0, 0},  // no DevPort at all
    };
    // GetShort takes plain decimal 0 to 65535; GetInt also takes a leading minus and values above
    // 65535; both refuse trailing letters, empty text, a leading space, a plus sign, values past
    // int's range and a missing key, and the outputs are compared only on success.
    for (const auto &n : nums) {
        SCOPED_TRACE(n.text);
        VXA_H_PARAM q = VXA_F_TOOLS_PARAM_Create();
        VXA_F_TOOLS_PARAM_Parse(q, n.text);
        uint16_t s = 0;
        int i = 0;
        EXPECT_EQ(VXA_F_TOOLS_PARAM_GetShort(q, VXA_PARAM_DevPort, &s), n.shortOk);
        EXPECT_EQ(VXA_F_TOOLS_PARAM_GetInt(q, VXA_PARAM_DevPort, &i), n.intOk);
        if (n.shortOk) {
            EXPECT_EQ(s, n.value);
        }
        if (n.intOk) {
            EXPECT_EQ(i, n.value);
        }
        VXA_F_TOOLS_PARAM_Destroy(q);
    }

    VXA_H_PARAM r = VXA_F_TOOLS_PARAM_Create();
    VXA_F_TOOLS_PARAM_Parse(r, "DevUserName=administrator");
    char buf[6];
    // A 6-byte buffer takes five characters and the zero: the value is cut and the call still
    // returns 1; a missing key returns 0.
    EXPECT_EQ(VXA_F_TOOLS_PARAM_GetString(r, VXA_PARAM_DevUserName, sizeof buf, buf), 1);
    EXPECT_STREQ(buf, "admin");
    EXPECT_EQ(VXA_F_TOOLS_PARAM_GetString(r, VXA_PARAM_DevUserPwd, sizeof buf, buf), 0);
    VXA_F_TOOLS_PARAM_Destroy(r);
}

TEST(VxaParam, VendorMakersAndReaders) {
    char text[1024];
    // Each maker writes the fields in a fixed order behind its vendor id, as the exact text shows.
    ASSERT_EQ(VXA_F_MPI_MON_VCP_WQSP_SetConnParam(text, "10.0.0.5", 8000, "admin", "secret", 1), 1);
    EXPECT_STREQ(text, "VendorId=1005,DevIp=10.0.0.5,DevPort=8000,DevUserName=admin,DevUserPwd=secret,DevChNo=1");

    struct Maker {
        int (*make)(char *, const char *, uint16_t, const char *, const char *, int);
        int vendor;
    } makers[] = {{VXA_F_MPI_MON_VCP_WQSP_SetConnParam, 1005},
                  {VXA_F_MPI_MON_VCP_V1006_SetConnParam, 1006},
                  {VXA_F_MPI_MON_VCP_V2060_SetConnParam, 2060},
                  {VXA_F_MPI_MON_VCP_V2080_SetConnParam, 2080}};
    for (const auto &m : makers) {
        SCOPED_TRACE(m.vendor);
        ASSERT_EQ(m.make(text, "192.168.1.9", 37777, "user", "pw", 12), 1);
        int vendor = 0, ch = 0;
        uint16_t port = 0;
        char ip[40], user[64], pwd[64];
        // The general reader gets every field back, the vendor id included, whichever maker wrote
        // the text.
        ASSERT_EQ(VXA_F_MPI_MON_VCP_GetConnParamEx(text, &vendor, ip, &port, user, pwd, &ch), 1);
        EXPECT_EQ(vendor, m.vendor);
        EXPECT_STREQ(ip, "192.168.1.9");
        EXPECT_EQ(port, 37777);
        EXPECT_STREQ(user, "user");
        EXPECT_STREQ(pwd, "pw");
        EXPECT_EQ(ch, 12);
        // A comma in any value is refused, so no value can add a key.
        EXPECT_EQ(m.make(text, "192.168.1.9", 80, "user", "p,DevChNo=7", 1), 0);
        EXPECT_EQ(m.make(text, "192.168.1.9", 80, "u,DevIp=6.6.6.6", "pw", 1), 0);
    }
    ASSERT_EQ(VXA_F_MPI_MON_VCP_SetConnParam(text, 2060, "1.2.3.4", 80, "a", "b", 2), 1);
    EXPECT_STREQ(text, "VendorId=2060,DevIp=1.2.3.4,DevPort=80,DevUserName=a,DevUserPwd=b,DevChNo=2");

    // The 1004 maker writes only a device id and a channel.
    ASSERT_EQ(VXA_F_MPI_MON_VCP_V1004_SetConnParam(text, 77, 3), 1);
    EXPECT_STREQ(text, "VendorId=1004,DevId=77,DevChNo=3");
    int devId = 0, ch = 0;
    ASSERT_EQ(VXA_F_MPI_MON_VCP_V1004_GetConnParam(text, &devId, &ch), 1);
    EXPECT_EQ(devId, 77);
    EXPECT_EQ(ch, 3);

    struct Read {
        const char *text;
        int ok;
    } reads[] = {
        {"DevIp=1.2.3.4,DevPort=80,DevUserName=a,DevUserPwd=b,DevChNo=1", 1},
        {"DevIp=1.2.3.4,DevPort=80,DevUserName=a,DevUserPwd=b", 0},            // no DevChNo
        {"DevIp=1.2.3.4,DevPort=70000,DevUserName=a,DevUserPwd=b,DevChNo=1", 0},  // port out of range
        {"DevIp=1.2.3.4,DevPort=80,DevUserName=a,DevUserPwd=b,DevChNo=x", 0},
        {"DevPort=80,DevUserName=a,DevUserPwd=b,DevChNo=1", 0},
    };
    // Both readers need every field: a missing DevChNo or DevIp, a port above 65535 or a
    // non-numeric channel each make them return 0.
    for (const auto &r : reads) {
        SCOPED_TRACE(r.text);
        char ip[40], user[64], pwd[64];
        uint16_t port;
        EXPECT_EQ(VXA_F_MPI_MON_VCP_WQSP_GetConnParam(r.text, ip, &port, user, pwd, &ch), r.ok);
        EXPECT_EQ(VXA_F_MPI_MON_VCP_GetConnParam(r.text, ip, &port, user, pwd, &ch), r.ok);
    }
    // The 1004 reader also needs DevChNo.
    EXPECT_EQ(VXA_F_MPI_MON_VCP_V1004_GetConnParam("DevId=5", &devId, &ch), 0);
}

}  // namespace
