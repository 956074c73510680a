// The one log of the platform client library: console lines, a daily file
// "Log%Y%m%d.txt" in the log folder, records for an attached message queue,
// and an optional log server on 127.0.0.1 for up to 100 readers.
//
// The log is one object for the whole process; it is never torn down, so a
// thread still running at exit can write safely.
#pragma once

#include <cstdint>
#include <ctime>

#include "VxaTools.h"

// Record pushed into the attached queue for every line.
struct VXA_S_LOG_MSG {
    char szTime[20];   // "%Y-%m-%d %H:%M:%S"
    int32_t iLevel;    // 3 info, the caller's level for failures
    char szText[512];  // "%s  %s": time and message, the message cut to 489 characters
};
static_assert(sizeof(VXA_S_LOG_MSG) == 536, "log record is 536 bytes");

enum { VXA_LOG_LEVEL_ERROR = 2, VXA_LOG_LEVEL_INFO = 3 };

int VXA_F_LOG_WriteInfo(const char *in_szMsg);
int VXA_F_LOG_WriteError(const char *in_szMsg, int in_iLevel);
void VXA_F_LOG_SetLogDir(const char *in_szDir);
// Attaches the queue that receives every line (NULL detaches). Attaching,
// detaching and pushing are serialised: once this returns, no line is pushed
// into the queue it replaced.
void VXA_F_LOG_SetMsgQueue(VXA_H_QUEUE in_hQueue);
// Detaches the queue only if it is the attached one (1 when it was).
int VXA_F_LOG_DetachMsgQueue(VXA_H_QUEUE in_hQueue);
void VXA_F_LOG_SetPrintEnable(int in_iFlag);
void VXA_F_LOG_SetInfoToFile(int in_iFlag);
// Listens on 127.0.0.1 only. 1 running, 0 failed.
int VXA_F_LOG_StartLogServer(uint16_t in_usPort);
void VXA_F_LOG_StopLogServer();

// printf-style helpers for the library's modules: info (level 3) and failure
// (level 2) lines.
int VXA_F_LOG_Info(const char *in_szFormat, ...) __attribute__((format(printf, 1, 2)));
int VXA_F_LOG_Error(const char *in_szFormat, ...) __attribute__((format(printf, 1, 2)));

// Test hooks: the clock the log reads (NULL for time()), the number of lines
// after which the day's file is moved aside (0 for 500000), the day's line
// count and date forgotten (as after a restart), and the log server's
// connected readers.
void VXA_F_LOG_Test_SetClock(time_t (*in_pClock)());
void VXA_F_LOG_Test_SetLineLimit(int in_iLimit);
void VXA_F_LOG_Test_ResetDay();
int VXA_F_LOG_Test_ReaderCount();
