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
//
// Ownership: string handles live until their last DdeFreeStringHandle (or DdeUninitialize). A data
// handle created by the application passes to DDEML when it is handed to a transaction or returned
// from a callback, and DDEML frees it after use, unless it was created with HDATA_APPOWNED: such a
// handle lives until DdeFreeDataHandle. A data handle passed to the callback belongs to DDEML and is
// freed when the callback returns; the data handle that a synchronous request returns belongs to the
// requester. A conversation handle is valid until DdeDisconnect, or until the callback has seen
// XTYP_DISCONNECT for it.
//
// Pumping: DdeConnect and a synchronous DdeClientTransaction pump the task's messages while they wait,
// so the callback and window procedures can run inside them. No other call runs the callback. The
// completions of a conversation's asynchronous transactions come in the order its partner answered
// them, each once, even when a completion callback pumps.
//
// Failures: the call returns 0 (or FALSE) and the instance's last error tells why. A call whose handle
// names no live instance sets the error on every instance of the task.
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
constexpr UINT XTYPF_NODATA = 0x0004;  // advise loop: notices without data
constexpr UINT XTYPF_ACKREQ = 0x0008;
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

// Command flags of DdeInitialize
constexpr DWORD APPCLASS_STANDARD = 0x00000000;
constexpr DWORD APPCMD_CLIENTONLY = 0x00000010;  // no names, no incoming conversations
constexpr DWORD APPCMD_FILTERINITS = 0x00000020;
constexpr DWORD CBF_FAIL_SELFCONNECTIONS = 0x00001000;
constexpr DWORD CBF_FAIL_CONNECTIONS = 0x00002000;
constexpr DWORD CBF_FAIL_ADVISES = 0x00004000;
constexpr DWORD CBF_FAIL_EXECUTES = 0x00008000;
constexpr DWORD CBF_FAIL_POKES = 0x00010000;
constexpr DWORD CBF_FAIL_REQUESTS = 0x00020000;
constexpr DWORD CBF_FAIL_ALLSVRXACTIONS = 0x0003F000;
constexpr DWORD CBF_SKIP_CONNECT_CONFIRMS = 0x00040000;
constexpr DWORD CBF_SKIP_REGISTRATIONS = 0x00080000;
constexpr DWORD CBF_SKIP_UNREGISTRATIONS = 0x00100000;
constexpr DWORD CBF_SKIP_DISCONNECTS = 0x00200000;
constexpr DWORD CBF_SKIP_ALLNOTIFICATIONS = 0x003C0000;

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

// Limits of the library: names of at most 255 characters, data of at most 256 MB per handle, and per
// conversation at most 4096 asynchronous transactions (or 64 MB of their data) waiting for their
// completion; past the bound DdeClientTransaction fails with DMLERR_POSTMSG_FAILED.
constexpr DWORD DDE_MAX_NAME_CHARS = 255;
constexpr DWORD DDE_MAX_DATA_BYTES = 256u << 20;
constexpr DWORD DDE_MAX_ASYNC_IN_FLIGHT = 4096;
constexpr DWORD DDE_MAX_ASYNC_BYTES = 64u << 20;
// The time DdeConnect waits for the partner to accept or refuse.
constexpr DWORD DDE_CONNECT_TIMEOUT_MS = 30000;

// A new instance when *instance is 0 (a task may hold several); with the id of a live instance, its
// callback and flags are replaced. Returns DMLERR_NO_ERROR or the failure (DMLERR_SYS_ERROR when the
// rendezvous directory is missing, not private or not the user's: a line on standard error says why).
UINT DdeInitialize(DWORD* instance, PFNCALLBACK callback, DWORD commandFlags, DWORD reserved);
BOOL DdeUninitialize(DWORD instance);
UINT DdeGetLastError(DWORD instance);  // returns the last error and clears it
// DNS_REGISTER makes the service reachable by DdeConnect of any task of the user; DNS_UNREGISTER with a
// null handle unregisters every name of the instance. Non-zero on success.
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
// Connects to the first task that registered the service and accepts the topic (XTYP_CONNECT); waits
// up to DDE_CONNECT_TIMEOUT_MS. A context is not supported (pass null). 0 with
// DMLERR_NO_CONV_ESTABLISHED when nobody registered the service or every partner refused.
HCONV DdeConnect(DWORD instance, HSZ service, HSZ topic, CONVCONTEXT* context);
BOOL DdeDisconnect(HCONV conv);
// XTYP_POKE, XTYP_EXECUTE, XTYP_REQUEST, XTYP_ADVSTART (with XTYPF_NODATA, XTYPF_ACKREQ) and
// XTYP_ADVSTOP on a conversation this instance opened with DdeConnect.
// Synchronous (timeoutMs; the result is TRUE, or the data handle of a request, and *result receives
// the partner's status flags; a reply after the time-out is dropped) or asynchronous (TIMEOUT_ASYNC; the
// result is non-zero when accepted and *result receives the transaction id, completion comes as
// XTYP_XACT_COMPLETE). A size of 0xFFFFFFFF passes a data handle in place of the bytes.
HDDEDATA DdeClientTransaction(const void* data, DWORD size, HCONV conv, HSZ item, UINT format, UINT type,
                              DWORD timeoutMs, DWORD* result);
// Forgets an asynchronous transaction (0: every one of the conversation, or of the instance when conv
// is 0); its completion is dropped.
BOOL DdeAbandonTransaction(DWORD instance, HCONV conv, DWORD transaction);
// Marks the item changed on every advise loop of the topic; the callback is asked for the data
// (XTYP_ADVREQ) on the next message retrieval and the partners receive it as XTYP_ADVDATA. A partner
// that does not read gets the newest data once it does.
BOOL DdePostAdvise(DWORD instance, HSZ topic, HSZ item);
