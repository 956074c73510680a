// Connection-parameter texts: comma-separated key=value pairs (at most 1024
// characters) telling a camera how to reach its device, over a fixed key
// table, with one maker and one parser per device vendor.
//
// A value cannot hold a comma: setting one fails, so no value can smuggle a
// second key into the text. These texts carry device passwords and are never
// logged.
#pragma once

#include <cstdint>

enum {
    VXA_PARAM_VendorId = 0,
    VXA_PARAM_DevIp = 1,
    VXA_PARAM_DevPort = 2,
    VXA_PARAM_DevUserName = 3,
    VXA_PARAM_DevUserPwd = 4,
    VXA_PARAM_DevChNo = 5,
    VXA_PARAM_DevId = 6,
    VXA_PARAM_DevStreamNo = 7,
    VXA_PARAM_RtspUrl = 8,
    VXA_PARAM_SipUrl = 9,
    VXA_PARAM_HttpUrl = 10,
    VXA_PARAM_KEY_NUM = 50,
    VXA_PARAM_TEXT_LEN = 1024,
    VXA_PARAM_VALUE_LEN = 512,
};

struct VXA_S_TOOLS_PARAM_VALUE {
    int32_t iKey;
    char szValue[VXA_PARAM_VALUE_LEN];
};

struct VXA_S_TOOLS_PARAM {
    char szKeys[VXA_PARAM_KEY_NUM][32];
    char szText[VXA_PARAM_TEXT_LEN];
    VXA_S_TOOLS_PARAM_VALUE values[VXA_PARAM_KEY_NUM];
    int32_t iValueNum;
};
typedef VXA_S_TOOLS_PARAM *VXA_H_PARAM;

VXA_H_PARAM VXA_F_TOOLS_PARAM_Create();
void VXA_F_TOOLS_PARAM_Destroy(VXA_H_PARAM in_hParam);
void VXA_F_TOOLS_PARAM_Clear(VXA_H_PARAM in_hParam);
int VXA_F_TOOLS_PARAM_SetValue(VXA_H_PARAM in_hParam, int in_iKey, const char *in_szValue);
const char *VXA_F_TOOLS_PARAM_GetText(VXA_H_PARAM in_hParam);
int VXA_F_TOOLS_PARAM_Parse(VXA_H_PARAM in_hParam, const char *in_szText);
const char *VXA_F_TOOLS_PARAM_GetValue(VXA_H_PARAM in_hParam, int in_iKey);
// 1 only when the key has a value that is a whole decimal number in range
// (0 to 65535 for GetShort, a 32-bit int for GetInt).
int VXA_F_TOOLS_PARAM_GetShort(VXA_H_PARAM in_hParam, int in_iKey, uint16_t *out_pusValue);
int VXA_F_TOOLS_PARAM_GetInt(VXA_H_PARAM in_hParam, int in_iKey, int *out_piValue);
int VXA_F_TOOLS_PARAM_GetString(VXA_H_PARAM in_hParam, int in_iKey, int in_iBufSize, char *out_szBuf);

// Makers: out_szConnParam receives the text form and needs 1024 bytes.
int VXA_F_MPI_MON_VCP_SetConnParam(char *out_szConnParam, int in_iVendorId, const char *in_szDevIp,
                                   uint16_t in_usDevPort, const char *in_szUserName, const char *in_szUserPwd,
                                   int in_iChNo);
int VXA_F_MPI_MON_VCP_V1004_SetConnParam(char *out_szConnParam, int in_iDevId, int in_iChNo);
int VXA_F_MPI_MON_VCP_WQSP_SetConnParam(char *out_szConnParam, const char *in_szDevIp, uint16_t in_usDevPort,
                                        const char *in_szUserName, const char *in_szUserPwd, int in_iChNo);
int VXA_F_MPI_MON_VCP_V1006_SetConnParam(char *out_szConnParam, const char *in_szDevIp, uint16_t in_usDevPort,
                                         const char *in_szUserName, const char *in_szUserPwd, int in_iChNo);
int VXA_F_MPI_MON_VCP_V2060_SetConnParam(char *out_szConnParam, const char *in_szDevIp, uint16_t in_usDevPort,
                                         const char *in_szUserName, const char *in_szUserPwd, int in_iChNo);
int VXA_F_MPI_MON_VCP_V2080_SetConnParam(char *out_szConnParam, const char *in_szDevIp, uint16_t in_usDevPort,
                                         const char *in_szUserName, const char *in_szUserPwd, int in_iChNo);

// Parsers: 1 when every key was found. out_szDevIp holds 40 bytes, the user
// name and password 64 each.
int VXA_F_MPI_MON_VCP_V1004_GetConnParam(const char *in_szConnParam, int *out_piDevId, int *out_piChNo);
int VXA_F_MPI_MON_VCP_WQSP_GetConnParam(const char *in_szConnParam, char *out_szDevIp, uint16_t *out_pusDevPort,
                                        char *out_szUserName, char *out_szUserPwd, int *out_piChNo);
int VXA_F_MPI_MON_VCP_GetConnParam(const char *in_szConnParam, char *out_szDevIp, uint16_t *out_pusDevPort,
                                   char *out_szUserName, char *out_szUserPwd, int *out_piChNo);
int VXA_F_MPI_MON_VCP_GetConnParamEx(const char *in_szConnParam, int *out_piVendorId, char *out_szDevIp,
                                     uint16_t *out_pusDevPort, char *out_szUserName, char *out_szUserPwd,
                                     int *out_piChNo);
