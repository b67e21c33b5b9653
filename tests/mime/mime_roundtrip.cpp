// The round trip of a received message through the MIME layer, for the Python checker:
//   mime_roundtrip <message> <stream file> <output>
// reads a message (lines ending in CR LF), builds its header store and entity tree from the lines as
// the server receives them (attachments go to the download directory DL), writes the tree as an
// object stream into the stream file, reads it back through the file input stream (bodies stay in
// the file), and writes the message out again: the remaining header fields and the entity as MIME
// lines from ReadEncodedLine, each ending in CR LF. Exit status 0 on success.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "message/file_obj_stream.h"
#include "mime/download_dir.h"
#include "mime/mime_multipart.h"
#include "mime/mime_object.h"

namespace {

std::vector<std::string> ReadLines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

bool IsContinuation(const std::string& line) {
    return !line.empty() && (line[0] == ' ' || line[0] == '\t');
}

// Counts the entities of the tree that have a body, and those whose body the reader left in the
// stream file (not loaded into memory).
void CountBodies(const TMimeObject& e, int& withBody, int& inFile) {
    if (e.BodySize > 0) ++withBody;
    if (!e.Body && e.BodySize > 0 && e.FileHandle >= 0 && e.FileOffset >= 0) ++inFile;
    if (const auto* m = dynamic_cast<const TMimeMultipartObject*>(&e))
        for (const std::unique_ptr<TMimeObject>& child : m->Children) CountBodies(*child, withBody, inFile);
}

// Whether every body of the tree is still in the stream file, and there is at least one.
bool BodiesStayInTheFile(const TMimeObject& root) {
    int withBody = 0;
    int inFile = 0;
    CountBodies(root, withBody, inFile);
    return withBody > 0 && inFile == withBody;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: mime_roundtrip <message> <stream file> <output>\n";
        return 2;
    }
    DownloadDir = "DL";
    const std::vector<std::string> lines = ReadLines(argv[1]);

    // The header, unfolded; then the body lines to the root entity.
    TMessFields header;
    std::size_t at = 0;
    std::string pending;
    for (; at < lines.size() && !lines[at].empty(); ++at) {
        if (IsContinuation(lines[at])) {
            pending += " " + lines[at].substr(lines[at].find_first_not_of(" \t"));
        } else {
            pending = lines[at];
        }
        header.AddLine(pending);
    }
    std::unique_ptr<TMimeObject> root = CreateMimeObject(header);
    root->BeginBody();
    for (++at; at < lines.size(); ++at) root->WriteBodyLine(lines[at]);
    root->EndBody();

    {
        TFileObjOutStream out(argv[2]);
        out.WriteObject(root.get());
        if (!out.Close()) {
            std::cerr << "writing the stream failed: " << out.ErrorText() << "\n";
            return 1;
        }
    }
    root.reset();

    TFileObjInStream in(argv[2]);
    std::unique_ptr<TMimeObject> back = in.ReadObjectAs<TMimeObject>();
    if (!in.Good() || !back) {
        std::cerr << "reading the stream failed: " << in.ErrorText() << "\n";
        return 1;
    }
    // The bodies (text and inline parts) stay in the stream file; the lines below are read from
    // there.
    if (!BodiesStayInTheFile(*back)) {
        std::cerr << "the reader did not leave the bodies in the stream file\n";
        return 1;
    }

    std::ofstream out(argv[3], std::ios::binary);
    out << header.GetHeaderText();
    TMimeObjectIterator it(back.get());
    std::string line;
    while (it.Entity != nullptr) {
        it.NextLine(line);
        out << line << "\r\n";
    }
    out.close();
    if (!BodiesStayInTheFile(*back)) {
        std::cerr << "writing the lines loaded the bodies into memory\n";
        return 1;
    }
    return out ? 0 : 1;
}
