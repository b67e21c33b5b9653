// The message record: building it from message data lines, unfolding its header, and its stream form.
#include "record/mess_data.h"

#include <new>
#include <string_view>

#include "message/obj_in_stream.h"
#include "message/obj_out_stream.h"
#include "mime/mime_object.h"

namespace {

const bool Registered = RegisterStreamable<TMessData>("TMessData");

bool IsHeaderSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The unfolding state of the header being received. PendingHeaderLine is the last header line as
// far as it has been unfolded; the rest says where the field it stored lies in it, so that a
// continuation extends the stored value instead of storing the whole line again. The value of a
// field stored from PendingHeaderLine is always PendingHeaderLine[ValueStart, ValueEnd): the text
// after the first colon without the spaces at both ends.
struct TUnfolding {
    std::string PendingHeaderLine;
    const TMessData* Owner = nullptr;  // the record the state belongs to
    std::string::size_type Colon = std::string::npos;
    TFieldData* Field = nullptr;  // the field stored from PendingHeaderLine, or null
    std::string::size_type ValueStart = std::string::npos;  // npos while the value is all spaces
    std::string::size_type ValueEnd = 0;
    bool Rebuilt = false;  // the stored value has been rebuilt from PendingHeaderLine

    void Reset(const TMessData* owner) {
        PendingHeaderLine.clear();
        Owner = owner;
        ForgetField();
    }
    void ForgetField() {
        Colon = std::string::npos;
        Field = nullptr;
        ValueStart = std::string::npos;
        ValueEnd = 0;
        Rebuilt = false;
    }
};

TUnfolding Unfolding;

}  // namespace

TMessData::TMessData() : MessageDate(CurrentTimeValue()), ReceivedTime(MessageDate) {
    (void)Registered;
    // A new message never continues the header of one that was given up half-way.
    Unfolding.Reset(this);
}

TMessData::~TMessData() {
    MimeRoot.reset();
    if (Unfolding.Owner == this) Unfolding.Reset(nullptr);
}

std::int16_t TMessData::HasMimeVersion() const {
    return HasField("Mime-Version");
}

void TMessData::AddDataLine(const std::string& line) {
    if (Unfolding.Owner != this) Unfolding.Reset(this);
    if (ParseState == 0 && line.empty()) {
        Unfolding.Reset(this);
        ParseState = 1;
        if (HasMimeVersion() != 0) {
            MimeRoot = CreateMimeObject(*this, &MimeBudget);
            MimeRoot->BeginBody();
        }
    } else if (ParseState == 0) {
        // A header beyond its bound keeps what it has; the lines after that are dropped.
        if (Limit != TRecordLimit::None || line.size() > MaxHeaderSize - HeaderBytes) {
            PassLimit(TRecordLimit::HeaderSize);
            return;
        }
        HeaderBytes += line.size();
        if (IsHeaderSpace(line[0]))
            ContinueHeaderLine(line);
        else
            AddHeaderLine(line);
    } else {
        AddBodyLine(line);
    }
}

// A line that starts a field: stored as it is, and remembered for its continuations.
void TMessData::AddHeaderLine(const std::string& line) {
    TUnfolding& u = Unfolding;
    u.PendingHeaderLine = line;
    u.ForgetField();
    const bool stored = AddLine(u.PendingHeaderLine) != 0;
    u.Colon = u.PendingHeaderLine.find(':');
    if (u.Colon == std::string::npos) return;
    std::string name = StripSpaces(std::string_view(u.PendingHeaderLine).substr(0, u.Colon));
    if (name.empty()) return;
    // A field with a name that the store could not take: the store is full.
    if (!stored) {
        PassLimit(TRecordLimit::FieldCount);
        return;
    }
    u.Field = FindField(name);
    std::string::size_type first = u.PendingHeaderLine.find_first_not_of(' ', u.Colon + 1);
    if (first == std::string::npos) return;
    u.ValueStart = first;
    u.ValueEnd = u.PendingHeaderLine.find_last_not_of(' ') + 1;
}

// A continuation: the pending line, one space and the line without its leading whitespace. Storing
// that whole line again would give the field the text after the colon without the spaces at both
// ends; the same value is reached by extending the stored one with what the continuation adds.
void TMessData::ContinueHeaderLine(const std::string& line) {
    TUnfolding& u = Unfolding;
    std::string::size_type skip = 0;
    while (skip < line.size() && IsHeaderSpace(line[skip])) ++skip;
    const std::string::size_type chunk = u.PendingHeaderLine.size();
    u.PendingHeaderLine += ' ';
    u.PendingHeaderLine.append(line, skip, std::string::npos);
    const std::string& pending = u.PendingHeaderLine;

    if (u.Colon == std::string::npos) {
        // No colon so far: the line stores nothing until a continuation brings one.
        if (pending.find(':', chunk) == std::string::npos) return;
        const std::string copy = pending;
        AddHeaderLine(copy);
        return;
    }
    if (u.Field == nullptr) return;  // an empty name, or a store that is full

    // Only the appended part can move the ends of the value: what lies before it is unchanged, and
    // between the old end and the appended part there are spaces only. Only the appended part is
    // searched, so a run of blank continuations does not rescan the growing tail of spaces.
    const std::string::size_type tail = std::string_view(pending).substr(chunk).find_last_not_of(' ');
    const bool grew = tail != std::string::npos;
    const std::string::size_type last = grew ? chunk + tail : std::string::npos;
    std::string::size_type oldEnd = u.ValueEnd;
    if (grew) {
        if (u.ValueStart == std::string::npos) u.ValueStart = pending.find_first_not_of(' ', chunk);
        if (oldEnd < u.ValueStart) oldEnd = u.ValueStart;
        u.ValueEnd = last + 1;
    }
    if (!u.Rebuilt) {
        // The first store trimmed tabs as well; a replacement keeps them, so rebuild once.
        if (u.ValueStart == std::string::npos)
            u.Field->Value.clear();
        else
            u.Field->Value.assign(pending, u.ValueStart, u.ValueEnd - u.ValueStart);
        u.Rebuilt = true;
    } else if (grew) {
        u.Field->Value.append(pending, oldEnd, u.ValueEnd - oldEnd);
    }
}

void TMessData::AddBodyLine(const std::string& line) {
    if (MimeRoot) {
        MimeRoot->WriteBodyLine(line);
        return;
    }
    if (BodyDropped) return;
    if (Body.size() + line.size() + 1 > MaxPlainBodySize) {
        DropBody(TRecordLimit::Body);
        return;
    }
    try {
        Body += line;
        Body += '\n';
    } catch (const std::bad_alloc&) {
        DropBody(TRecordLimit::Memory);
    }
}

void TMessData::PassLimit(TRecordLimit limit) {
    if (Limit == TRecordLimit::None) Limit = limit;
}

// A body that cannot be kept whole is not kept at all: its memory is given back at once.
void TMessData::DropBody(TRecordLimit limit) {
    PassLimit(limit);
    BodyDropped = true;
    std::string().swap(Body);
}

// The plain body: left in the stream's file when its user asked for it (and the file can name it),
// otherwise read into Body.
void TMessData::Streamer::ReadBody(TObjInStream& is) {
    const std::uint32_t size = is.ReadStringLength();
    if (size == 0) return;
    if (auto* pos = dynamic_cast<TPStreamPos*>(&is); pos != nullptr && pos->LeavesPlainBody()) {
        const std::int16_t handle = pos->StreamHandle();
        const std::int32_t offset = pos->StreamPosition();
        if (handle > 0 && offset >= 0 && is.SkipBytes(size)) {
            Record.BodyFile = TBodyInFile{handle, offset, size};
            return;
        }
    }
    Record.Body.assign(size, '\0');
    is.ReadBytes(Record.Body.data(), size);
}

void TMessData::Streamer::Write(TObjOutStream& os) const {
    if (Record.BodyInFile()) {
        os.SetFailed("A record whose body was left in a file cannot be written");
        return;
    }
    os.WriteBase(TMessFields::Streamer(Record));
    os.WriteWord32(static_cast<std::uint32_t>(Record.ClientValue1));
    os.WriteString(Record.ClientText1);
    os.WriteString(Record.ClientText2);
    os.WriteString(Record.ClientText3);
    os.WriteWord32(static_cast<std::uint32_t>(static_cast<std::int32_t>(Record.ClientShort1)));
    os.WriteWord32(static_cast<std::uint32_t>(static_cast<std::int32_t>(Record.ClientShort2)));
    os.WriteWord32(static_cast<std::uint32_t>(Record.ClientValue2));
    os.WriteString(Record.ClientText4);
    os.WriteString(Record.MimeRoot ? std::string_view() : std::string_view(Record.Body));
    os.WriteWord32(Record.MessageDate);
    os.WriteWord32(Record.ReceivedTime);
    os.WriteWord32(Record.MimeRoot ? 1 : 0);
    if (Record.MimeRoot) os.WriteObject(Record.MimeRoot.get());
}

void TMessData::Streamer::Read(TObjInStream& is, std::uint32_t /*version*/) {
    TMessFields::Streamer base(Record);
    is.ReadBase(base);
    Record.MimeRoot.reset();
    Record.Body.clear();
    Record.BodyFile = TBodyInFile();
    Record.WorkValue1 = -1;
    Record.WorkValue2 = -1;
    Record.WorkValue3 = 0;
    Record.ClientValue1 = static_cast<std::int32_t>(is.ReadWord32());
    Record.ClientText1 = is.ReadString();
    Record.ClientText2 = is.ReadString();
    Record.ClientText3 = is.ReadString();
    Record.ClientShort1 = static_cast<std::int16_t>(is.ReadWord32() & 0xFFFF);
    Record.ClientShort2 = static_cast<std::int16_t>(is.ReadWord32() & 0xFFFF);
    Record.ClientValue2 = static_cast<std::int32_t>(is.ReadWord32());
    Record.ClientText4 = is.ReadString();
    ReadBody(is);
    Record.MessageDate = is.ReadWord32();
    Record.ReceivedTime = is.ReadWord32();
    const std::uint32_t flag = is.ReadWord32();
    if ((flag & 0xFFFF) != 0 && is.Good()) Record.MimeRoot = is.ReadObjectAs<TMimeObject>();
}
