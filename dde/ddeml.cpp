#include "dde/ddeml.h"

#include <cstdio>
#include <ostream>
#include <vector>

#include "dde/log_dde.h"

DWORD DdeInstance = 0;

namespace {

struct DdeErrorEntry {
    UINT error;
    const char* name;
};

const DdeErrorEntry kDdeErrorNames[] = {
    {DMLERR_ADVACKTIMEOUT, "DMLERR_ADVACKTIMEOUT"},
    {DMLERR_BUSY, "DMLERR_BUSY"},
    {DMLERR_DATAACKTIMEOUT, "DMLERR_DATAACKTIMEOUT"},
    {DMLERR_DLL_NOT_INITIALIZED, "DMLERR_DLL_NOT_INITIALIZED"},
    {DMLERR_DLL_USAGE, "DMLERR_DLL_USAGE"},
    {DMLERR_EXECACKTIMEOUT, "DMLERR_EXECACKTIMEOUT"},
    {DMLERR_INVALIDPARAMETER, "DMLERR_INVALIDPARAMETER"},
    {DMLERR_LOW_MEMORY, "DMLERR_LOW_MEMORY"},
    {DMLERR_MEMORY_ERROR, "DMLERR_MEMORY_ERROR"},
    {DMLERR_NOTPROCESSED, "DMLERR_NOTPROCESSED"},
    {DMLERR_NO_CONV_ESTABLISHED, "DMLERR_NO_CONV_ESTABLISHED"},
    {DMLERR_POKEACKTIMEOUT, "DMLERR_POKEACKTIMEOUT"},
    {DMLERR_POSTMSG_FAILED, "DMLERR_POSTMSG_FAILED"},
    {DMLERR_REENTRANCY, "DMLERR_REENTRANCY"},
    {DMLERR_SERVER_DIED, "DMLERR_SERVER_DIED"},
    {DMLERR_SYS_ERROR, "DMLERR_SYS_ERROR"},
    {DMLERR_UNADVACKTIMEOUT, "DMLERR_UNADVACKTIMEOUT"},
    {DMLERR_UNFOUND_QUEUE_ID, "DMLERR_UNFOUND_QUEUE_ID"},
};

const char* DdeErrorName(UINT error) {
    for (const DdeErrorEntry& entry : kDdeErrorNames)
        if (entry.error == error) return entry.name;
    return "Unknown error";
}

// A size of 0xFFFFFFFF tells DdeClientTransaction that the data is a data handle.
constexpr DWORD kDataHandleSize = 0xFFFFFFFF;

}  // namespace

// ---- module operations ---------------------------------------------------------------------------

UINT InitDde(PFNCALLBACK callback, DWORD commandFlags) {
    UINT result = DdeInitialize(&DdeInstance, callback, commandFlags, 0);
    if (result != DMLERR_NO_ERROR) ReportDdeError("DDE Init Failure");
    return result;
}

bool UninitDde() {
    bool ok = DdeUninitialize(DdeInstance) != FALSE;
    if (!ok) ReportDdeError("DDE UnInit Failure");
    DdeInstance = 0;
    return ok;
}

bool NameService(HSZ service, UINT command) {
    bool ok = DdeNameService(DdeInstance, service, 0, command) != 0;
    if (!ok) ReportDdeError("Name Service Failure");
    return ok;
}

UINT LastDdeError() {
    return DdeGetLastError(DdeInstance);
}

std::string DdeErrorText(UINT error) {
    char numbers[48];
    std::snprintf(numbers, sizeof numbers, "DDE Error %u (0x%x) :", error, error);
    return std::string(numbers) + DdeErrorName(error);
}

void WriteDdeErrorRecord(std::ostream& out, UINT error, const std::string& operation) {
    out << DdeErrorText(error) << "\r\n"
        << "  -- :" << operation << "\r\n";
}

void ReportDdeError(const std::string& operation) {
    WriteDdeErrorRecord(DdeLog, LastDdeError(), operation);
}

// ---- THSZ ----------------------------------------------------------------------------------------

THSZ::THSZ(bool owned) : owned_(owned) {}

THSZ::THSZ(HSZ handle, bool owned) : owned_(owned), handle_(handle) {}

THSZ::THSZ(const std::string& text, bool owned) : owned_(owned) {
    handle_ = DdeCreateStringHandle(DdeInstance, text.c_str(), CP_WINANSI);
    if (handle_ == 0) ReportDdeError("CreateStringHandle:" + text);
}

THSZ::THSZ(const THSZ& other) : owned_(false), handle_(other.handle_) {}

THSZ::~THSZ() {
    if (owned_) Free();
}

bool THSZ::Free() {
    if (handle_ == 0) return true;
    if (!DdeFreeStringHandle(DdeInstance, handle_)) {
        ReportDdeError("FreeStringHandle");
        return false;
    }
    handle_ = 0;
    return true;
}

HSZ THSZ::Assign(const std::string& text) {
    Free();
    handle_ = DdeCreateStringHandle(DdeInstance, text.c_str(), CP_WINANSI);
    if (handle_ == 0) ReportDdeError("CreateStringHandle:" + text);
    return handle_;
}

HSZ THSZ::Assign(const char* text) {
    if (text == nullptr) {
        Free();
        handle_ = 0;
        ReportDdeError("CreateStringHandle:NULL");
        return 0;
    }
    return Assign(std::string(text));
}

HSZ THSZ::Assign(HSZ handle) {
    if (handle_ != 0 && owned_ && handle_ != handle) Free();
    handle_ = handle;
    return handle_;
}

std::string THSZ::Text() const {
    DWORD length = DdeQueryString(DdeInstance, handle_, nullptr, 0, CP_WINANSI);
    if (length == 0) return std::string();
    std::vector<char> buffer(length + 1, '\0');
    DWORD copied = DdeQueryString(DdeInstance, handle_, buffer.data(), length + 1, CP_WINANSI);
    if (copied > length) copied = length;
    buffer[copied] = '\0';
    return std::string(buffer.data());
}

bool THSZ::Equals(HSZ other) const {
    return DdeCmpStringHandles(handle_, other) == 0;
}

bool THSZ::Equals(const std::string& text) const {
    return Text() == text;
}

// ---- THDDEDATA -----------------------------------------------------------------------------------

THDDEDATA::THDDEDATA(HDDEDATA handle) : owned_(false), handle_(handle) {}

THDDEDATA::THDDEDATA(const void* bytes, DWORD size, HSZ item, DWORD offset, UINT format, UINT flags) {
    Create(bytes, size, item, offset, format, flags);
}

THDDEDATA::THDDEDATA(const std::string& text, HSZ item, DWORD offset, UINT format, UINT flags) {
    CreateFromText(text, item, offset, format, flags);
}

THDDEDATA::THDDEDATA(const THDDEDATA& other) : owned_(false), handle_(other.handle_) {}

THDDEDATA::~THDDEDATA() {
    if (owned_) Free();
}

bool THDDEDATA::Free() {
    if (handle_ == 0) return true;
    if (!DdeFreeDataHandle(handle_)) {
        ReportDdeError("FreeDataHandle");
        return false;
    }
    handle_ = 0;
    return true;
}

DWORD THDDEDATA::Size() const {
    return DdeGetData(handle_, nullptr, 0, 0);
}

DWORD THDDEDATA::GetData(void* destination, DWORD maximum, DWORD offset) const {
    return DdeGetData(handle_, destination, maximum, offset);
}

std::string THDDEDATA::Text() const {
    DWORD size = Size();
    if (size == 0) return std::string();
    std::vector<char> buffer(static_cast<std::size_t>(size) + 1, '\0');
    DWORD copied = GetData(buffer.data(), size, 0);
    if (copied > size) copied = size;
    buffer[copied] = '\0';
    return std::string(buffer.data());
}

HDDEDATA THDDEDATA::Create(const void* bytes, DWORD size, HSZ item, DWORD offset, UINT format, UINT flags) {
    handle_ = DdeCreateDataHandle(DdeInstance, bytes, size, offset, item, format, flags);
    owned_ = (flags & HDATA_APPOWNED) != 0;
    if (handle_ == 0) ReportDdeError("CreateData");
    return handle_;
}

HDDEDATA THDDEDATA::CreateFromText(const std::string& text, HSZ item, DWORD offset, UINT format, UINT flags) {
    if (text.empty()) return 0;
    return Create(text.c_str(), static_cast<DWORD>(text.size() + 1), item, offset, format, flags);
}

THDDEDATA& THDDEDATA::operator=(const std::string& text) {
    if (owned_) Free();
    owned_ = false;
    handle_ = 0;
    CreateFromText(text, 0, 0, CF_TEXT, 0);
    return *this;
}

// ---- TDDEML --------------------------------------------------------------------------------------

TDDEML::TDDEML() = default;

TDDEML::~TDDEML() = default;  // topic, then service, as members are destroyed in reverse order

bool TDDEML::DoConnect() {
    conversation_ = DdeConnect(DdeInstance, service_.handle_, topic_.handle_, nullptr);
    if (conversation_ == 0) ReportDdeError("DDe Connect");
    return conversation_ != 0;
}

// The names are taken over with their owned flags; an argument that owned its handle hands the
// ownership to the conversation, so the handle is freed once, by the conversation.
bool TDDEML::Connect(THSZ service, THSZ topic) {
    service_.handle_ = service.handle_;
    service_.owned_ = service.owned_;
    service.owned_ = false;
    topic_.handle_ = topic.handle_;
    topic_.owned_ = topic.owned_;
    topic.owned_ = false;
    return DoConnect();
}

bool TDDEML::Connect(const std::string& service, const std::string& topic) {
    service_.Assign(service);
    if (!topic.empty()) topic_.Assign(topic);
    return DoConnect();
}

BOOL TDDEML::Disconnect() {
    BOOL result = DdeDisconnect(conversation_);
    if (!result) ReportDdeError("DDe Disconnect");
    conversation_ = 0;
    return result;
}

HDDEDATA TDDEML::Poke(const void* bytes, DWORD size, HSZ item, UINT format, DWORD timeout, DWORD* result) {
    HDDEDATA answer =
        DdeClientTransaction(bytes, size, conversation_, item, format, XTYP_POKE, timeout, result);
    if (answer == 0) ReportDdeError("Poke failure");
    return answer;
}

HDDEDATA TDDEML::PokeText(const std::string& text, HSZ item, UINT format, DWORD timeout, DWORD* result) {
    HDDEDATA answer = DdeClientTransaction(text.c_str(), static_cast<DWORD>(text.size() + 1), conversation_,
                                           item, format, XTYP_POKE, timeout, result);
    if (answer == 0) ReportDdeError("Poke : " + text);
    return answer;
}

HDDEDATA TDDEML::PokeHandle(const THDDEDATA& data, HSZ item, UINT format, DWORD timeout, DWORD* result) {
    // The handle travels in place of the bytes.
    const void* handleAsData = reinterpret_cast<const void*>(static_cast<std::uintptr_t>(data.Handle()));
    HDDEDATA answer = DdeClientTransaction(handleAsData, kDataHandleSize, conversation_, item, format,
                                           XTYP_POKE, timeout, result);
    if (answer == 0) ReportDdeError("Poke failure");
    return answer;
}

HDDEDATA TDDEML::Request(HSZ item, UINT format, DWORD timeout, DWORD* result) {
    HDDEDATA answer =
        DdeClientTransaction(nullptr, 0, conversation_, item, format, XTYP_REQUEST, timeout, result);
    if (answer == 0) ReportDdeError("Request");
    return answer;
}

std::string TDDEML::RequestText(HSZ item, UINT format, DWORD timeout, DWORD* result) {
    THDDEDATA data(Request(item, format, timeout, result));
    std::string text;
    if (data.Handle() != 0) text = data.Text();
    data.Free();
    return text;
}

HDDEDATA TDDEML::Execute(const void* bytes, DWORD size, DWORD timeout, DWORD* result) {
    HDDEDATA answer = DdeClientTransaction(bytes, size, conversation_, 0, 0, XTYP_EXECUTE, timeout, result);
    if (answer == 0) ReportDdeError("Execute");
    return answer;
}

HDDEDATA TDDEML::ExecuteText(const std::string& command, DWORD timeout, DWORD* result) {
    HDDEDATA answer = DdeClientTransaction(command.c_str(), static_cast<DWORD>(command.size() + 1),
                                           conversation_, 0, 0, XTYP_EXECUTE, timeout, result);
    if (answer == 0) ReportDdeError("Execute :" + command);
    return answer;
}

BOOL TDDEML::PostAdvise(HSZ topic, HSZ item) {
    if (DdeInstance == 0 || conversation_ == 0) return FALSE;
    BOOL result = DdePostAdvise(DdeInstance, topic, item);
    if (!result) ReportDdeError("PostAdvise");
    return result;
}
