// IPv4 socket and local-time wrappers of the platform client library.
//
// Results: 1 success, 0 failure; the send and receive calls also give a code
// and an error text (copied with at most size - 1 characters). Addresses are
// dotted IPv4 texts (255.255.255.255 is refused); ports are in host order.
// Readiness is waited for with poll, so descriptors above 1024 work.
#pragma once

#include <cstdint>
#include <ctime>

int VXA_F_SYS_SOCKET_InitSocketLib();
void VXA_F_SYS_SOCKET_UninitSocketLib();

int VXA_F_SYS_SOCKET_Create(int in_iUdp);
// Every caller passes mode 0: non-blocking on.
int VXA_F_SYS_SOCKET_SetBlockMode(int in_iSocket, int in_iMode);
int VXA_F_SYS_SOCKET_Bind(int in_iSocket, const char *in_szIp, uint16_t in_usPort);
int VXA_F_SYS_SOCKET_Listen(int in_iSocket);
// out_szIp needs 16 bytes.
int VXA_F_SYS_SOCKET_Accept(int in_iSocket, char *out_szIp, uint16_t *out_pusPort);
// 1 when connected or still in progress.
int VXA_F_SYS_SOCKET_BlockConnect(int in_iSocket, const char *in_szIp, uint16_t in_usPort);
// With a time-out of 1 ms or more: 1 only when the connection is made within
// it (a refusal is 0). Below 1 ms: 1 once the connect was started.
int VXA_F_SYS_SOCKET_Connect(int in_iSocket, const char *in_szIp, uint16_t in_usPort, int in_iTimeoutMs);
// 0 writable, 1 time-out, 2 poll error; a time-out below 1 gives 0.
int VXA_F_SYS_SOCKET_WaitConnect(int in_iSocket, int in_iTimeoutMs);

// 1 and code 0 when the socket took bytes (how many in *out_piSent, which may
// be fewer than asked); 0 and code -1 when it takes nothing now; 0, code -2
// and the system's text on any other error.
int VXA_F_SYS_SOCKET_Send(int in_iSocket, const char *in_pData, int in_iLen, int *out_piCode, char *out_szErr,
                          int in_iErrSize, int *out_piSent = nullptr);
// Waits up to the time-out (above 0) for writability, then sends: code 1 and
// "time out" when the wait expired, code -2 and "select error" on a poll error.
int VXA_F_SYS_SOCKET_WaitSend(int in_iSocket, const char *in_pData, int in_iLen, int *out_piCode, char *out_szErr,
                              int in_iErrSize, int in_iTimeoutMs, int *out_piSent = nullptr);
// 1 with the count in *inout_piLen; 0 with code 0 (peer close), 1 (no data)
// or -1 (error, or a NULL buffer or length).
int VXA_F_SYS_SOCKET_Recv(int in_iSocket, char *out_pBuf, int *inout_piLen, int *out_piCode, char *out_szErr,
                          int in_iErrSize);
// As Recv after waiting up to the time-out (above 0) for readability: code 2
// and "time out" when it expired, code -1 and "select error" on a poll error.
int VXA_F_SYS_SOCKET_WaitRecv(int in_iSocket, char *out_pBuf, int *inout_piLen, int *out_piCode, char *out_szErr,
                              int in_iErrSize, int in_iTimeoutMs);
// Sends in chunks of at most 1460 bytes until everything is sent or the
// socket takes no more; the unsent rest is moved to the front of the buffer
// and *inout_piLen set to its length. 1 when everything was sent.
int VXA_F_SYS_SOCKET_SendAll(int in_iSocket, char *inout_pBuf, int *inout_piLen, int *out_piCode, char *out_szErr,
                             int in_iErrSize);
int VXA_F_SYS_SOCKET_SendTo(int in_iSocket, const char *in_pData, int in_iLen, const char *in_szIp,
                            uint16_t in_usPort, int *out_piCode, char *out_szErr, int in_iErrSize);
int VXA_F_SYS_SOCKET_RecvFrom(int in_iSocket, char *out_pBuf, int *inout_piLen, char *out_szIp, uint16_t *out_pusPort,
                              char *out_szErr, int in_iErrSize);
int VXA_F_SYS_SOCKET_GetSocketLocalAddr(int in_iSocket, char *out_szIp, uint16_t *out_pusPort);
int VXA_F_SYS_SOCKET_GetSocketPeerAddr(int in_iSocket, char *out_szIp, uint16_t *out_pusPort);
int VXA_F_SYS_SOCKET_SetRecvBufSize(int in_iSocket, int in_iBytes);
int VXA_F_SYS_SOCKET_SetSendBufSize(int in_iSocket, int in_iBytes);
// Sends every write at once (TCP_NODELAY): a request written in several
// pieces must not wait for the peer's delayed acknowledgement of the first.
int VXA_F_SYS_SOCKET_SetNoDelay(int in_iSocket);
void VXA_F_SYS_SOCKET_Close(int in_iSocket);
// Host names are not resolved: 1, nothing written.
int VXA_F_SYS_SOCKET_GetHostIp(const char *in_szHost, char *out_szIp);
void VXA_F_SYS_SOCKET_Sleep(int in_iMs);
uint16_t VXA_F_SYS_SOCKET_Htons(uint16_t in_usValue);

// 1 when the text is a dotted IPv4 address other than 255.255.255.255.
int VXA_F_SYS_SOCKET_IsIpText(const char *in_szIp);

int VXA_F_SYS_TIME_ToParts(time_t in_tSeconds, int *out_piYear, int *out_piMonth, int *out_piDay, int *out_piHour,
                           int *out_piMinute, int *out_piSecond);
time_t VXA_F_SYS_TIME_FromParts(int in_iYear, int in_iMonth, int in_iDay, int in_iHour, int in_iMinute,
                                int in_iSecond);
// -1 for a text that is not "YYYY-MM-DD hh:mm:ss".
time_t VXA_F_SYS_TIME_FromText(const char *in_szText);
// out_szText needs 20 bytes.
int VXA_F_SYS_TIME_ToText(time_t in_tSeconds, char *out_szText);
