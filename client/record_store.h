// The record reader of dvrecv: the data of a "Dorvane_RecvMessage" poke is either a message record's
// object stream itself or the zero-terminated path of the hand-over file holding that stream (in DOS
// or POSIX form). ReadRecordText reads the record back (the stream readers are bounded and fail on
// hostile bytes) and rebuilds the message as RFC 5322 text with CR LF line ends: the record's header
// fields, then for a MIME message its entity tree as MIME lines (attachments are encoded again from
// their files in the download directory), for a plain message an empty line and its body.
// StoreRecord does that and delivers the text into a Maildir.
//
// Results: true on success; false with a reason in error (a bad path, a symbolic link in the hand-over
// file's place, a stream that does not hold a TMessData, a Maildir that cannot take the message).
// Nothing here pumps messages.
#pragma once

#include <cstddef>
#include <string>

class TMaildir;

// The longest hand-over path that is taken.
constexpr std::size_t MaxHandOverPath = 4096;

// True (and path set) when data is a path with its zero byte rather than an object stream.
bool IsHandOverPath(const unsigned char* data, std::size_t size, std::string& path);

// The message text of the record in data; streamBytes receives the size of the record's stream.
bool ReadRecordText(const unsigned char* data, std::size_t size, std::string& text, std::size_t& streamBytes,
                    std::string& error);

// Reads the record and stores its text in maildir; file is the path of the new message.
bool StoreRecord(const unsigned char* data, std::size_t size, TMaildir& maildir, std::string& file,
                 std::size_t& streamBytes, std::string& error);
