// dvrecv --dump: a record file (a raw copy or a hand-over file) shown as JSON - the record's header
// fields and members, and its entity tree with types, parameters, encodings, sizes, attachment
// paths and text bodies.
#include <ctime>
#include <istream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <ostream>

#include "client/record_store.h"
#include "message/file_obj_stream.h"
#include "record/mess_data.h"
#include "mime/mime_application.h"
#include "mime/mime_multipart.h"
#include "mime/mime_object.h"
#include "mime/mime_text.h"
#include "platform/files.h"

using nlohmann::json;

namespace {

struct TEncodingName {
    std::uint16_t Code;
    const char* Name;
};

// The table is searched by code, so its order does not matter; a code without an entry here is
// shown as "unknown".
constexpr TEncodingName kEncodingNames[] = {
    {MIME_ENC_OTHER, "other"},         {MIME_ENC_7BIT, "7bit"},
    {MIME_ENC_QP, "quoted-printable"}, {MIME_ENC_BASE64, "base64"},
    {MIME_ENC_BINHEX, "mac-binhex40"}, {MIME_ENC_8BIT, "8bit"},
    {MIME_ENC_BINARY, "binary"},       {MIME_ENC_X, "x-"},
};

// EntityJson puts the number next to this name, so a code that is not in the table can still be
// read from the dump.
std::string EncodingName(std::uint16_t code) {
    for (const TEncodingName& e : kEncodingNames)
        if (e.Code == code) return e.Name;
    return "unknown";
}

// A time value as ISO 8601 text in UT; null for 0 (no time).
json TimeJson(TTimeValue value) {
    // Both keys are there from the start, so a reader of the dump finds "text" as null and not
    // absent when there is no time to show.
    json j = {{"value", value}, {"text", nullptr}};
    if (value == 0) return j;
    // The record counts from another starting point than time_t; a value equal to
    // TimeValueEpochOffset gives 0, the start of 1970.
    const std::time_t t = static_cast<std::time_t>(static_cast<std::int64_t>(value) - TimeValueEpochOffset);
    std::tm utc{};
    if (const std::tm* p = std::gmtime(&t)) utc = *p;
    char text[32] = {};
    // The text takes 20 characters and its zero byte, which fits the 32. strftime returns 0 when
    // it does not fit, and "text" then stays null.
    if (std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc) > 0) j["text"] = text;
    return j;
}

// The fields become a list of pairs and not an object keyed by name, because a header may hold the
// same name several times and their order counts. No fields give an empty list.
json FieldsJson(const TMessFields& fields) {
    json list = json::array();
    for (TMessFields::Iterator it(fields.Fields()); it; it.Next())
        list.push_back({{"name", it.Current()->Name}, {"value", it.Current()->Value}});
    return list;
}

// A dynamic_cast also accepts classes derived from the one it names, so the first match in this
// order decides; what matches none is shown as the base class.
const char* ClassName(TMimeObject& entity) {
    if (dynamic_cast<TMimeMultipartObject*>(&entity)) return "TMimeMultipartObject";
    if (dynamic_cast<TMimeApplicationObject*>(&entity)) return "TMimeApplicationObject";
    if (dynamic_cast<TMimeTextObject*>(&entity)) return "TMimeTextObject";
    return "TMimeObject";
}

// The path is shown as the record has it and converted only to look up the size. That size is the
// file's at the time of the dump; "bytes" stays null when the path cannot be converted or the
// file's size cannot be had.
json AttachmentJson(TMimeApplicationObject& entity) {
    json j = {{"path", entity.GetParam("x-fullname")}, {"bytes", nullptr}};
    std::string posix;
    unsigned long long size = 0;
    if (platform::DosToPosixPath(entity.GetParam("x-fullname"), posix) && platform::FileSize(posix, size))
        j["bytes"] = size;
    return j;
}

// The body's bytes as text (they are what the entity holds after transfer decoding).
json BodyText(TMimeObject& entity) {
    if (entity.OpenReader() != 0 || !entity.Reader) return nullptr;
    // The extra parentheses keep this from being read as a function declaration. The whole body is
    // held in memory here.
    std::string text((std::istreambuf_iterator<char>(*entity.Reader)), std::istreambuf_iterator<char>());
    entity.CloseReader();
    return text;
}

// Calls itself for the children of a multipart, with the root at depth 1. The keys set first are
// common to all entities; what follows depends on the class: children, an attachment or a text.
json EntityJson(TMimeObject& entity, int depth) {
    json j = {{"class", ClassName(entity)},
              {"type", entity.Type},
              {"subtype", entity.Subtype},
              {"params", json::array()},
              {"transferEncoding", EncodingName(entity.Encoding)},
              {"encodingCode", entity.Encoding},
              {"cryptMethod", entity.CryptMethod},
              {"fields", FieldsJson(entity)},
              {"bodySize", entity.BodySize}};
    for (const TMimeParam& param : entity.Params)
        j["params"].push_back({{"name", param.Name}, {"value", param.Value}});
    if (auto* multipart = dynamic_cast<TMimeMultipartObject*>(&entity)) {
        j["boundary"] = multipart->Boundary;
        j["children"] = json::array();
        // This bounds the recursion: an entity at depth MaxMimeNesting still shows its children,
        // and so do they, but the level below those gets an empty "children" list.
        if (depth <= MaxMimeNesting)
            for (const std::unique_ptr<TMimeObject>& child : multipart->Children)
                j["children"].push_back(EntityJson(*child, depth + 1));
        return j;
    }
    auto* application = dynamic_cast<TMimeApplicationObject*>(&entity);
    // An inline application entity is not treated as an attachment and goes on to the text below,
    // like any other single body.
    if (application != nullptr && !application->IsInline()) {
        j["attachment"] = AttachmentJson(*application);
        if (entity.Body || entity.BodySize > 0) j["text"] = BodyText(entity);  // an error text in its place
        return j;
    }
    j["text"] = BodyText(entity);
    return j;
}

// The record's file must still be open here, since EntityJson reads the bodies through it. A
// record without an entity tree has null for "mime", and its text is in "body".
json RecordJson(TMessData& record) {
    return {{"fields", FieldsJson(record)},
            {"clientValue1", record.ClientValue1},
            {"clientText1", record.ClientText1},
            {"clientText2", record.ClientText2},
            {"clientText3", record.ClientText3},
            {"clientShort1", record.ClientShort1},
            {"clientShort2", record.ClientShort2},
            {"clientValue2", record.ClientValue2},
            {"clientText4", record.ClientText4},
            {"body", record.Body},
            {"messageDate", TimeJson(record.MessageDate)},
            {"receivedTime", TimeJson(record.ReceivedTime)},
            {"mime", record.MimeRoot ? EntityJson(*record.MimeRoot, 1) : json(nullptr)}};
}

// Closes the KERNEL file handle when the dump is done (bodies are read from it until then).
struct TOpenFile {
    HFILE File;
    ~TOpenFile() {
        if (File != HFILE_ERROR) _lclose(File);
    }
};

}  // namespace

int DumpRecordFile(const std::string& path, std::ostream& out, std::string& error) {
    // Declared before the stream and the record, so it is destroyed after them and the handle
    // outlives whatever reads from it.
    TOpenFile file{_lopen(path.c_str(), OF_READ)};
    if (file.File == HFILE_ERROR) {
        error = "cannot open " + path + ": " + platform::LastFileErrorText();
        return 2;
    }
    unsigned long long size = 0;
    platform::FileSize(path, size);
    TFileObjInStream in(file.File);
    std::unique_ptr<TMessData> record = in.ReadObjectAs<TMessData>();
    // The stream's state comes first, as a failed read says more than the missing record it leads
    // to. Bytes left over are refused too: a file that merely begins with a record is not one. The
    // message below picks its reason in the same order.
    if (!in.Good() || !record || in.Remaining() != 0) {
        error = path + " is not a message record: " +
                (!in.Good() ? in.ErrorText()
                 : !record  ? std::string("it holds another object")
                            : std::to_string(in.Remaining()) + " bytes follow the record");
        return 2;
    }
    json dump = {{"file", path},
                 {"streamBytes", size},
                 {"streamVersion", in.Version()},
                 {"record", RecordJson(*record)}};
    // JSON text must be UTF-8, but bodies and fields may hold any bytes. With replace, an invalid
    // byte becomes the replacement character; the default handler would throw. The dump is
    // therefore not an exact copy of such bytes.
    out << dump.dump(2, ' ', false, json::error_handler_t::replace) << '\n';
    return out ? 0 : 2;
}
