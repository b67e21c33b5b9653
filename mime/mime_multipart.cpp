// The multipart entity: the part splitter, the combined text views, writing out with derived
// boundaries, and the stream form with its children.
#include "mime/mime_multipart.h"

#include <climits>
#include <cstdlib>
#include <string_view>

#include "message/obj_in_stream.h"
#include "message/obj_out_stream.h"
#include "message/strip_spaces.h"
#include "mime/mime_store.h"
#include "mime/mime_text.h"

namespace {

const bool Registered = RegisterStreamable<TMimeMultipartObject>("TMimeMultipartObject");

// The multipart levels being worked on along the current call chain. Each operation that reaches
// the children of a multipart holds one TNestingLevel while it does, so the count is the depth of
// that multipart below the entity the walk started from.
int ActiveLevels = 0;

class TNestingLevel {
  public:
    TNestingLevel() { ++ActiveLevels; }
    ~TNestingLevel() { --ActiveLevels; }
    TNestingLevel(const TNestingLevel&) = delete;
    TNestingLevel& operator=(const TNestingLevel&) = delete;

    int Level() const { return ActiveLevels; }
    // Whether the multipart at this level may reach its children.
    bool Allowed() const { return ActiveLevels <= MaxMimeNesting; }
};

// What a body line is to the multipart: a delimiter ("--" + boundary), a close delimiter ("--" +
// boundary + "--"), or neither. Most lines of a large part are content, so the cheapest tests come
// first: the leading "--", then the length, and only then the boundary itself.
enum class TLineKind { Content, Delimiter, Close };

TLineKind ClassifyLine(const std::string& line, const std::string& boundary) {
    const std::size_t size = line.size();
    if (size < 2 || line[0] != '-' || line[1] != '-') return TLineKind::Content;
    const std::size_t open = boundary.size() + 2;
    if (size != open && size != open + 2) return TLineKind::Content;
    if (line.compare(2, boundary.size(), boundary) != 0) return TLineKind::Content;
    if (size == open) return TLineKind::Delimiter;
    return line[open] == '-' && line[open + 1] == '-' ? TLineKind::Close : TLineKind::Content;
}

std::uint16_t AddCount(std::uint16_t a, std::uint16_t b) {
    const unsigned sum = unsigned{a} + unsigned{b};
    return sum > 0xFFFF ? std::uint16_t{0xFFFF} : static_cast<std::uint16_t>(sum);
}

std::int32_t AddSize(std::int32_t a, std::int32_t b) {
    const long long sum = static_cast<long long>(a) + static_cast<long long>(b);
    return sum > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(sum);
}

// The boundary of the children: the text up to the first "_", "_" and the number after it plus one.
std::string ChildBoundary(const std::string& boundary) {
    const std::size_t underscore = boundary.find('_');
    const std::string prefix = boundary.substr(0, underscore);
    long long n = 0;
    if (underscore != std::string::npos) n = std::strtoll(boundary.c_str() + underscore + 1, nullptr, 10);
    if (n < LLONG_MAX) ++n;
    return prefix + "_" + std::to_string(n);
}

}  // namespace

TMimeMultipartObject::TMimeMultipartObject() : TMimeObject("multipart", "mixed", MIME_ENC_OTHER) {
    (void)Registered;
}

TMimeMultipartObject::~TMimeMultipartObject() {
    Reset();
}

void TMimeMultipartObject::DeleteChildren() {
    // A tree nested by the sender may be deep: its entities are taken apart from a work list, so
    // deleting one never deletes a multipart that still holds children.
    Iterator.Start(nullptr);
    PreamblePart.reset();
    std::vector<std::unique_ptr<TMimeObject>> work = std::move(Children);
    Children.clear();
    if (CurrentPart) work.push_back(std::move(CurrentPart));
    while (!work.empty()) {
        std::unique_ptr<TMimeObject> entity = std::move(work.back());
        work.pop_back();
        if (auto* multipart = dynamic_cast<TMimeMultipartObject*>(entity.get())) {
            multipart->Iterator.Start(nullptr);
            multipart->PreamblePart.reset();
            for (std::unique_ptr<TMimeObject>& child : multipart->Children) work.push_back(std::move(child));
            multipart->Children.clear();
            if (multipart->CurrentPart) work.push_back(std::move(multipart->CurrentPart));
        }
    }
}

void TMimeMultipartObject::Reset() {
    TMimeObject::Reset();
    DeleteChildren();
    Boundary.clear();
    InPreamble = 1;
    PartHeaders.ClearFields();
    PendingHeaderLine.clear();
    Finished = 1;
}

bool TMimeMultipartObject::AddChild(std::unique_ptr<TMimeObject> child) {
    if (!child) return false;
    if (Children.size() >= MaxMimeChildren) {
        // A dropped part leaves no attachment file behind that nothing refers to, and the message it
        // belonged to is too big to be taken.
        RemoveMimeFiles(*child);
        LoseText(TMimeFault::TooBig);
        return false;
    }
    Children.push_back(std::move(child));
    return true;
}

TMimeObject* TMimeMultipartObject::LastChild() const {
    return Children.empty() ? nullptr : Children.back().get();
}

// ---- header ----------------------------------------------------------------------------------------

std::int16_t TMimeMultipartObject::SetContentField(std::string name, std::string value) {
    const std::int16_t result = TMimeObject::SetContentField(std::move(name), std::move(value));
    if (Boundary.empty() && HasParam("boundary") != 0)
        Boundary = StripSpaces(StripChar(StripSpaces(GetParam("boundary")), '"'));
    return result;
}

// ---- reception: the part splitter ------------------------------------------------------------------

std::int16_t TMimeMultipartObject::BeginBody() {
    InPreamble = 1;
    PartHeaders.ClearFields();
    PendingHeaderLine.clear();
    DeleteChildren();
    Finished = 0;
    return 0;
}

std::int16_t TMimeMultipartObject::EndBody() {
    if (CurrentPart) {
        CurrentPart->EndBody();
        AddChild(std::move(CurrentPart));
    }
    // No delimiter ever came: the lines held as the preamble are the only text there is.
    if (PreamblePart) {
        PreamblePart->EndBody();
        if (InPreamble != 0) AddChild(std::move(PreamblePart));
        PreamblePart.reset();
    }
    Finished = 1;
    return 0;
}

void TMimeMultipartObject::KeepPreambleLine(const std::string& line) {
    if (!PreamblePart) {
        PreamblePart = std::make_unique<TMimeTextObject>();
        PreamblePart->Budget = Budget;
        PreamblePart->BeginBody();
    }
    PreamblePart->WriteBodyLine(line);
}

std::int16_t TMimeMultipartObject::WriteBodyLine(const std::string& line) {
    const TNestingLevel level;
    if (Finished != 0) return 0;
    const TLineKind kind = ClassifyLine(line, Boundary);
    const bool delimiter = kind == TLineKind::Delimiter;
    if (InPreamble != 0) {
        if (delimiter) {
            InPreamble = 0;
            PartHeaders.ClearFields();
            PendingHeaderLine.clear();
            PreamblePart.reset();
        } else {
            KeepPreambleLine(line);
        }
        return 1;
    }
    if (CurrentPart) {
        const bool close = kind == TLineKind::Close;
        if (!delimiter && !close) {
            CurrentPart->WriteBodyLine(line);
            return 1;
        }
        CurrentPart->EndBody();
        AddChild(std::move(CurrentPart));
        if (close) {
            EndBody();
            return 0;
        }
        return 1;
    }
    if (!line.empty()) {
        AddPartHeaderLine(line);
        return 1;
    }
    // The part header has ended. Below the nesting cap a multipart part becomes a text entity.
    FlushPartHeaderLine();
    CurrentPart = CreateMimeObject(PartHeaders, Budget, level.Level() < MaxMimeNesting);
    CurrentPart->BeginBody();
    PartHeaders.ClearFields();
    PendingHeaderLine.clear();
    return 1;
}

void TMimeMultipartObject::AddPartHeaderLine(const std::string& line) {
    // A line that starts with white space continues the one before it: its leading white space is
    // replaced by one space. The unfolded line is stored once it is complete, so the cost stays
    // linear in the number of continuation lines. The lines are held until the part begins, so
    // they count as held text.
    HoldText(std::min(line.size(), MaxPartHeaderLine));
    const std::size_t text = line.find_first_not_of(" \t\r\n\v\f");
    if (text == 0 || PendingHeaderLine.empty()) {
        FlushPartHeaderLine();
        PendingHeaderLine = line;
        return;
    }
    if (text == std::string::npos) return;
    // An unfolded line longer than a part header line holds loses its end (a parameter, a field):
    // the message is too big to be taken.
    const std::size_t room = MaxPartHeaderLine - std::min(PendingHeaderLine.size(), MaxPartHeaderLine);
    if (room < 1 + (line.size() - text)) LoseText(TMimeFault::TooBig);
    if (room == 0) return;
    PendingHeaderLine += ' ';
    PendingHeaderLine.append(line, text, room - 1);
}

void TMimeMultipartObject::FlushPartHeaderLine() {
    // A field with a name that the part header could not take: it is full, the message too big.
    if (!PendingHeaderLine.empty() && PartHeaders.AddLine(PendingHeaderLine) == 0) {
        const std::size_t colon = PendingHeaderLine.find(':');
        if (colon != std::string::npos &&
            !StripSpaces(std::string_view(PendingHeaderLine).substr(0, colon)).empty())
            LoseText(TMimeFault::TooBig);
    }
    PendingHeaderLine.clear();
}

// ---- text views and sizes --------------------------------------------------------------------------

std::string TMimeMultipartObject::GetText(std::int16_t withHeaders, const char* key) {
    std::string text;
    std::string attachments;
    if (withHeaders != 0) {
        text = BuildHeaderText();
        text += '\n';
    }
    const TNestingLevel level;
    if (!level.Allowed()) return text;
    if (MimeLower(Subtype) == "alternative") {
        for (const std::unique_ptr<TMimeObject>& child : Children)
            if (child->Type == "text") return text + child->GetText(withHeaders, key);
    }
    for (const std::unique_ptr<TMimeObject>& child : Children) {
        std::string& target = child->Type == "application" ? attachments : text;
        target += child->GetText(withHeaders, key);
        target += '\n';
    }
    if (!attachments.empty()) {
        text += std::string(20, '+');
        text += '\n';
        text += attachments;
    }
    return text;
}

std::string TMimeMultipartObject::GetPreferredText(std::int16_t withHeaders, const char* key) {
    if (MimeLower(Subtype) == "alternative") {
        for (const std::unique_ptr<TMimeObject>& child : Children) {
            if (child->Type != "rtf") continue;
            const TNestingLevel level;
            return level.Allowed() ? child->GetPreferredText(withHeaders, key) : std::string();
        }
    }
    return GetText(withHeaders, key);
}

std::uint16_t TMimeMultipartObject::CountFileAttachments() {
    const TNestingLevel level;
    std::uint16_t count = 0;
    if (!level.Allowed()) return count;
    for (const std::unique_ptr<TMimeObject>& child : Children)
        count = AddCount(count, child->CountFileAttachments());
    return count;
}

std::int32_t TMimeMultipartObject::TotalSize() {
    std::int32_t size = TMimeObject::TotalSize();
    const TNestingLevel level;
    if (!level.Allowed()) return size;
    for (const std::unique_ptr<TMimeObject>& child : Children) size = AddSize(size, child->TotalSize());
    return size;
}

std::int16_t TMimeMultipartObject::IsStoreEnabled() {
    return TMimeObject::IsStoreEnabled();
}

std::int16_t TMimeMultipartObject::SetStoreEnabled(std::int16_t flag) {
    const TNestingLevel level;
    if (level.Allowed())
        for (const std::unique_ptr<TMimeObject>& child : Children) child->SetStoreEnabled(flag);
    return TMimeObject::SetStoreEnabled(flag);
}

// ---- writing out as MIME lines ---------------------------------------------------------------------

std::int16_t TMimeMultipartObject::OpenReader() {
    InPreamble = 1;
    Finished = 0;
    Iterator.Start(nullptr);
    PartIndex = 0;
    Boundary = StripSpaces(Boundary);
    if (Boundary.empty()) Boundary = DefaultMimeBoundary;
    SetParam("boundary", "\"" + Boundary + "\"");
    const std::string childBoundary = ChildBoundary(Boundary);
    for (const std::unique_ptr<TMimeObject>& child : Children)
        if (auto* multipart = dynamic_cast<TMimeMultipartObject*>(child.get()))
            multipart->Boundary = childBoundary;
    return 0;
}

std::int16_t TMimeMultipartObject::ReadEncodedLine(std::string& line) {
    const TNestingLevel level;
    if (!level.Allowed()) Finished = 1;
    if (Finished != 0) return 0;
    if (InPreamble != 0) {
        line = "--" + Boundary;
        InPreamble = 0;
        Iterator.Start(PartIndex < Children.size() ? Children[PartIndex].get() : nullptr);
        return 1;
    }
    if (Iterator.Entity != nullptr) {
        Iterator.NextLine(line);
        return 1;
    }
    ++PartIndex;
    line = "--" + Boundary;
    if (PartIndex >= Children.size()) {
        CloseReader();
        line += "--";
        return 0;
    }
    Iterator.Start(Children[PartIndex].get());
    return 1;
}

std::int16_t TMimeMultipartObject::CloseReader() {
    Finished = 1;
    return 0;
}

void TMimeMultipartObject::ReservedHook1(void* /*first*/, void* /*second*/) {}

void TMimeMultipartObject::ReservedHook2(void* /*first*/) {}

// ---- stream form -----------------------------------------------------------------------------------

void TMimeMultipartObject::Streamer::Write(TObjOutStream& os) const {
    const TNestingLevel level;
    if (!level.Allowed()) {
        os.SetFailed("MIME entities are nested too deeply to be streamed");
        return;
    }
    os.WriteBase(TMimeObject::Streamer(Object));
    os.WriteWord16(static_cast<std::uint16_t>(Object.Children.size()));
    for (const std::unique_ptr<TMimeObject>& child : Object.Children) os.WriteObject(child.get());
}

void TMimeMultipartObject::Streamer::Read(TObjInStream& is, std::uint32_t /*version*/) {
    const TNestingLevel level;
    if (!level.Allowed()) {
        is.SetFailed("MIME entities are nested too deeply in the stream");
        return;
    }
    TMimeMultipartObject& m = Object;
    m.InPreamble = 1;
    m.PartHeaders.ClearFields();
    m.PendingHeaderLine.clear();
    m.DeleteChildren();
    m.Finished = 0;
    TMimeObject::Streamer base(m);
    is.ReadBase(base);
    const std::uint16_t count = is.ReadWord16();
    for (std::uint16_t i = 0; i < count && is.Good(); ++i) {
        std::unique_ptr<TMimeObject> child = is.ReadObjectAs<TMimeObject>();
        if (child) m.AddChild(std::move(child));
    }
}
