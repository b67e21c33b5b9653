// The DDE management library: conversations between tasks (processes) of the same user.
//
// Instances, string handles (case-insensitive atoms, reference-counted, one handle per name and
// instance), data handles, conversations and client transactions, with the callback model of DDEML:
// the callback runs only inside message retrieval and dispatch on the task's thread. A synchronous
// transaction waits in a modal loop that keeps dispatching the task's messages, so callbacks and
// posted messages run during the wait. Every failure sets the instance's last error (DMLERR_...).
//
// Rendezvous: one private directory per user ($XDG_RUNTIME_DIR/dorvane-dde, else
// /tmp/dorvane-dde-<uid>), mode 0700 and owned by the user; a registered service is a listening
// Unix-domain socket there.
#pragma once

#include "platform/win16.h"

using HSZ = std::uint32_t;
using HDDEDATA = std::uint32_t;
using HCONV = std::uint32_t;

using PFNCALLBACK = HDDEDATA (*)(UINT type, UINT format, HCONV conv, HSZ hsz1, HSZ hsz2, HDDEDATA data,
                                 DWORD data1, DWORD data2);

// Transaction types
constexpr UINT XCLASS_BOOL = 0x1000;
constexpr UINT XCLASS_DATA = 0x2000;
constexpr UINT XCLASS_FLAGS = 0x4000;
constexpr UINT XCLASS_NOTIFICATION = 0x8000;
constexpr UINT XTYPF_NOBLOCK = 0x0002;
constexpr UINT XTYP_ERROR = 0x8002;
constexpr UINT XTYP_ADVDATA = 0x4010;
constexpr UINT XTYP_ADVREQ = 0x2022;
constexpr UINT XTYP_ADVSTART = 0x1030;
constexpr UINT XTYP_ADVSTOP = 0x8040;
constexpr UINT XTYP_EXECUTE = 0x4050;
constexpr UINT XTYP_CONNECT = 0x1062;
constexpr UINT XTYP_CONNECT_CONFIRM = 0x8072;
constexpr UINT XTYP_XACT_COMPLETE = 0x8080;
constexpr UINT XTYP_POKE = 0x4090;
constexpr UINT XTYP_REGISTER = 0x80A2;
constexpr UINT XTYP_REQUEST = 0x20B0;
constexpr UINT XTYP_DISCONNECT = 0x80C2;
constexpr UINT XTYP_UNREGISTER = 0x80D2;
constexpr UINT XTYP_WILDCONNECT = 0x20E2;

// Callback results of the flag class
constexpr HDDEDATA DDE_FACK = 0x8000;
constexpr HDDEDATA DDE_FBUSY = 0x4000;
constexpr HDDEDATA DDE_FNOTPROCESSED = 0x0000;

constexpr UINT HDATA_APPOWNED = 0x0001;
constexpr int CP_WINANSI = 1004;
constexpr UINT DNS_REGISTER = 0x0001;
constexpr UINT DNS_UNREGISTER = 0x0002;
constexpr DWORD TIMEOUT_ASYNC = 0xFFFFFFFF;
constexpr DWORD APPCMD_CLIENTONLY = 0x00000010;

constexpr UINT DMLERR_NO_ERROR = 0;
constexpr UINT DMLERR_ADVACKTIMEOUT = 0x4000;
constexpr UINT DMLERR_BUSY = 0x4001;
constexpr UINT DMLERR_DATAACKTIMEOUT = 0x4002;
constexpr UINT DMLERR_DLL_NOT_INITIALIZED = 0x4003;
constexpr UINT DMLERR_DLL_USAGE = 0x4004;
constexpr UINT DMLERR_EXECACKTIMEOUT = 0x4005;
constexpr UINT DMLERR_INVALIDPARAMETER = 0x4006;
constexpr UINT DMLERR_LOW_MEMORY = 0x4007;
constexpr UINT DMLERR_MEMORY_ERROR = 0x4008;
constexpr UINT DMLERR_NOTPROCESSED = 0x4009;
constexpr UINT DMLERR_NO_CONV_ESTABLISHED = 0x400A;
constexpr UINT DMLERR_POKEACKTIMEOUT = 0x400B;
constexpr UINT DMLERR_POSTMSG_FAILED = 0x400C;
constexpr UINT DMLERR_REENTRANCY = 0x400D;
constexpr UINT DMLERR_SERVER_DIED = 0x400E;
constexpr UINT DMLERR_SYS_ERROR = 0x400F;
constexpr UINT DMLERR_UNADVACKTIMEOUT = 0x4010;
constexpr UINT DMLERR_UNFOUND_QUEUE_ID = 0x4011;

UINT DdeInitialize(DWORD* instance, PFNCALLBACK callback, DWORD commandFlags, DWORD reserved);
BOOL DdeUninitialize(DWORD instance);
UINT DdeGetLastError(DWORD instance);  // returns the last error and clears it
HDDEDATA DdeNameService(DWORD instance, HSZ service, HSZ reserved, UINT command);

HSZ DdeCreateStringHandle(DWORD instance, LPCSTR text, int codePage);
BOOL DdeFreeStringHandle(DWORD instance, HSZ hsz);
BOOL DdeKeepStringHandle(DWORD instance, HSZ hsz);
// Length of the text without its zero when buffer is null; else copies at most maxChars - 1
// characters and a zero, and returns the count copied.
DWORD DdeQueryString(DWORD instance, HSZ hsz, LPSTR buffer, DWORD maxChars, int codePage);
int DdeCmpStringHandles(HSZ hsz1, HSZ hsz2);  // 0 when equal (case-insensitive), else -1 or 1

HDDEDATA DdeCreateDataHandle(DWORD instance, const void* source, DWORD size, DWORD offset, HSZ item,
                             UINT format, UINT command);
// Size of the data when destination is null; else the number of bytes copied from offset.
DWORD DdeGetData(HDDEDATA data, void* destination, DWORD maxSize, DWORD offset);
BYTE* DdeAccessData(HDDEDATA data, DWORD* size);
BOOL DdeUnaccessData(HDDEDATA data);
BOOL DdeFreeDataHandle(HDDEDATA data);

struct CONVCONTEXT;
HCONV DdeConnect(DWORD instance, HSZ service, HSZ topic, CONVCONTEXT* context);
BOOL DdeDisconnect(HCONV conv);
// Synchronous (timeoutMs) or asynchronous (TIMEOUT_ASYNC; the result is non-zero when accepted and
// *result receives the transaction id, completion comes as XTYP_XACT_COMPLETE). A size of 0xFFFFFFFF
// passes a data handle in place of the bytes.
HDDEDATA DdeClientTransaction(const void* data, DWORD size, HCONV conv, HSZ item, UINT format, UINT type,
                              DWORD timeoutMs, DWORD* result);
BOOL DdeAbandonTransaction(DWORD instance, HCONV conv, DWORD transaction);
BOOL DdePostAdvise(DWORD instance, HSZ topic, HSZ item);
