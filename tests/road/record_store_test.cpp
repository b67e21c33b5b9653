// dvrecv's side of the road: the Maildir writer (tmp/ to new/, unique names, a directory that cannot
// be used is an error and never an exception) and the record reader (the stream itself, or the path
// of the hand-over file in POSIX or DOS form, a symbolic link in its place refused, data that holds
// no message record refused).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "client/maildir.h"
#include "client/record_store.h"
#include "message/mess_data.h"
#include "message/obj_out_stream.h"
#include "platform/test_dir.h"

namespace fs = std::filesystem;

namespace {

std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<unsigned char> StreamOf(const TStreamableBase& object) {
    TMemObjOutStream out;
    out.WriteObject(&object);
    EXPECT_TRUE(out.Good()) << out.ErrorText();
    return std::vector<unsigned char>(out.Data(), out.Data() + out.Size());
}

std::vector<unsigned char> PathData(const std::string& path) {
    std::vector<unsigned char> data(path.begin(), path.end());
    data.push_back(0);
    return data;
}

std::vector<unsigned char> PlainRecord() {
    TMessData record;
    for (const char* line : {"Subject: stored", "To: b@example.org", "", "one", "", "two"})
        record.AddDataLine(line);
    return StreamOf(record);
}

const char* const kPlainText = "Subject: stored\r\nTo: b@example.org\r\n\r\none\r\n\r\ntwo\r\n";

TEST(Maildir, MessagesGoThroughTmpIntoNewUnderUniqueNames) {
    platform::testing::TempDir dir;
    TMaildir maildir("box");
    std::string first, second, error;
    ASSERT_TRUE(maildir.Deliver("first\r\n", first, error)) << error;
    ASSERT_TRUE(maildir.Deliver("second\r\n", second, error)) << error;
    EXPECT_NE(first, second);
    EXPECT_EQ(fs::path(first).parent_path(), fs::path("box/new"));
    EXPECT_EQ(FileText(first), "first\r\n");
    EXPECT_EQ(FileText(second), "second\r\n");
    EXPECT_TRUE(fs::is_empty("box/tmp"));
    EXPECT_TRUE(fs::is_directory("box/cur"));
}

TEST(Maildir, AnUnusableDirectoryIsAnError) {
    platform::testing::TempDir dir;
    ASSERT_EQ(::symlink("loop", "loop"), 0);
    std::ofstream("plain") << "a file";
    for (const std::string& path : {std::string("loop"), std::string("plain"), std::string(300, 'n')}) {
        TMaildir maildir(path);
        std::string file, error;
        EXPECT_FALSE(maildir.Deliver("text\r\n", file, error)) << path;
        EXPECT_FALSE(error.empty()) << path;
    }
}

TEST(RecordStore, TheStreamItselfOrTheHandOverFile) {
    platform::testing::TempDir dir;
    const std::vector<unsigned char> stream = PlainRecord();
    std::string text, error;
    std::size_t bytes = 0;
    ASSERT_TRUE(ReadRecordText(stream.data(), stream.size(), text, bytes, error)) << error;
    EXPECT_EQ(text, kPlainText);
    EXPECT_EQ(bytes, stream.size());

    fs::create_directory("spool");
    std::ofstream("spool/~dvprecv.dat", std::ios::binary)
        .write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
    // The server names the file in the form its client gave the directory: POSIX or DOS.
    const std::string posix = fs::current_path().string() + "/spool\\~dvprecv.dat";
    std::string dos = "C:" + fs::current_path().string() + "\\spool\\~dvprecv.dat";
    for (char& c : dos)
        if (c == '/') c = '\\';
    for (const std::string& path : {std::string("spool\\~dvprecv.dat"), posix, dos}) {
        const std::vector<unsigned char> data = PathData(path);
        text.clear();
        bytes = 0;
        ASSERT_TRUE(ReadRecordText(data.data(), data.size(), text, bytes, error)) << path << ": " << error;
        EXPECT_EQ(text, kPlainText) << path;
        EXPECT_EQ(bytes, stream.size()) << path;
    }
}

TEST(RecordStore, WhatIsNotARecordIsRefused) {
    platform::testing::TempDir dir;
    const std::vector<unsigned char> stream = PlainRecord();
    std::ofstream("real.dat", std::ios::binary)
        .write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
    ASSERT_EQ(::symlink("real.dat", "~dvprecv.dat"), 0);
    TMessFields fields;
    fields.SetField("Subject", "only fields");
    const std::vector<std::vector<unsigned char>> cases = {
        PathData("~dvprecv.dat"),                                      // a symbolic link in its place
        PathData("missing.dat"),                                       // no file
        PathData("."),                                                 // a directory
        StreamOf(fields),                                              // another class
        std::vector<unsigned char>(stream.begin(), stream.end() - 3),  // a cut stream
        {},                                                            // nothing at all
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::string text, error;
        std::size_t bytes = 0;
        EXPECT_FALSE(ReadRecordText(cases[i].data(), cases[i].size(), text, bytes, error)) << "case " << i;
        EXPECT_FALSE(error.empty()) << "case " << i;
    }
    // A store that fails leaves nothing in the Maildir.
    std::ofstream("box") << "not a directory";
    TMaildir maildir("box");
    std::string file, error;
    std::size_t bytes = 0;
    EXPECT_FALSE(StoreRecord(stream.data(), stream.size(), maildir, file, bytes, error));
    EXPECT_EQ(FileText("box"), "not a directory");
}

}  // namespace
