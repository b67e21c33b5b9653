// Owners of the server's DDEML objects: THSZ (a string handle), THDDEDATA (a data handle) and TDDEML
// (one conversation), and the module operations on the program's single DDEML instance.
//
// Ownership: an object frees its handle in its destructor only when it owns it. Copies never own (a
// copy borrows the handle of the original), so copying or passing by value never frees a handle twice.
// A THDDEDATA around a handle received from DDEML is not owned; one made by Create owns its handle
// exactly when the flags contain HDATA_APPOWNED. RequestText frees the data it receives.
//
// Failures: every failing DDEML call leaves a two-line record in the DDE trace log (ReportDdeError)
// and the operation returns DDEML's failure value (0, false or an empty text); nothing throws.
//
// Pumping: the synchronous transactions (Poke, PokeText, Request, RequestText, Execute, ExecuteText,
// Connect) wait inside DDEML, which keeps dispatching the task's messages, so the DDE callback and the
// window procedure can run before they return.
#pragma once

#include <iosfwd>
#include <string>

#include "platform/ddeml.h"

// The DDEML instance of the program; 0 while DDEML is not initialised.
extern DWORD DdeInstance;

// DdeInitialize into DdeInstance; the DDEML result (0 = success).
UINT InitDde(PFNCALLBACK callback, DWORD commandFlags);
// DdeUninitialize; DdeInstance becomes 0 whatever the result.
bool UninitDde();
bool NameService(HSZ service, UINT command);
UINT LastDdeError();
// "DDE Error <n> (0x<hex>) :<DMLERR name or Unknown error>"
std::string DdeErrorText(UINT error);
// Writes the two-line failure record for the last DDEML error and the operation to the trace log.
void ReportDdeError(const std::string& operation);
// The record itself, for the given error, on any stream.
void WriteDdeErrorRecord(std::ostream& out, UINT error, const std::string& operation);

class THSZ {
  public:
    explicit THSZ(bool owned = true);
    THSZ(HSZ handle, bool owned);
    THSZ(const std::string& text, bool owned);
    THSZ(const THSZ& other);  // borrows: the copy does not own the handle
    THSZ& operator=(const THSZ&) = delete;
    virtual ~THSZ();

    HSZ Handle() const { return handle_; }
    bool Owned() const { return owned_; }
    bool Free();
    HSZ Assign(const std::string& text);
    HSZ Assign(const char* text);
    HSZ Assign(HSZ handle);
    std::string Text() const;
    bool Equals(const THSZ& other) const { return Equals(other.handle_); }
    bool Equals(HSZ other) const;
    bool Equals(const std::string& text) const;

  private:
    friend class TDDEML;
    bool owned_;
    HSZ handle_ = 0;
};

class THDDEDATA {
  public:
    explicit THDDEDATA(HDDEDATA handle);
    THDDEDATA(const void* bytes, DWORD size, HSZ item, DWORD offset, UINT format, UINT flags);
    THDDEDATA(const std::string& text, HSZ item, DWORD offset, UINT format, UINT flags);
    THDDEDATA(const THDDEDATA& other);  // borrows
    THDDEDATA& operator=(const THDDEDATA&) = delete;
    virtual ~THDDEDATA();

    HDDEDATA Handle() const { return handle_; }
    bool Owned() const { return owned_; }
    bool Free();
    DWORD Size() const;
    DWORD GetData(void* destination, DWORD maximum, DWORD offset) const;
    std::string Text() const;
    HDDEDATA Create(const void* bytes, DWORD size, HSZ item, DWORD offset, UINT format, UINT flags);
    HDDEDATA CreateFromText(const std::string& text, HSZ item, DWORD offset, UINT format, UINT flags);
    THDDEDATA& operator=(const std::string& text);

  private:
    bool owned_ = false;
    HDDEDATA handle_ = 0;
};

// One conversation. Time-outs are in milliseconds; TIMEOUT_ASYNC asks for an asynchronous transaction.
// The result word pointer may be null.
class TDDEML {
  public:
    TDDEML();
    TDDEML(const TDDEML&) = delete;
    TDDEML& operator=(const TDDEML&) = delete;
    virtual ~TDDEML();

    HCONV Conversation() const { return conversation_; }
    void SetConversation(HCONV conversation) { conversation_ = conversation; }
    const THSZ& Service() const { return service_; }
    const THSZ& Topic() const { return topic_; }

    bool Connect(THSZ service, THSZ topic);
    bool Connect(const std::string& service, const std::string& topic);
    BOOL Disconnect();
    HDDEDATA Poke(const void* bytes, DWORD size, HSZ item, UINT format, DWORD timeout, DWORD* result);
    HDDEDATA PokeText(const std::string& text, HSZ item, UINT format, DWORD timeout, DWORD* result);
    HDDEDATA PokeHandle(const THDDEDATA& data, HSZ item, UINT format, DWORD timeout, DWORD* result);
    HDDEDATA Request(HSZ item, UINT format, DWORD timeout, DWORD* result);
    std::string RequestText(HSZ item, UINT format, DWORD timeout, DWORD* result);
    HDDEDATA Execute(const void* bytes, DWORD size, DWORD timeout, DWORD* result);
    HDDEDATA ExecuteText(const std::string& command, DWORD timeout, DWORD* result);
    BOOL PostAdvise(HSZ topic, HSZ item);

  private:
    bool DoConnect();
    HCONV conversation_ = 0;
    THSZ service_{true};
    THSZ topic_{true};
};
