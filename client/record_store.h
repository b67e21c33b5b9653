// The record store of dvrecv: the data of a "Dorvane_RecvMessage" poke is either a message record's
// object stream itself or the zero-terminated path of the hand-over file holding that stream (in DOS
// or POSIX form; a relative path lies in the server's working folder). TRecordStore reads the record
// back (the stream readers are bounded and fail on hostile bytes and on bytes left over after the
// record), and writes the message straight into a new file of the Maildir as it rebuilds it
// (TMessageWriter), with the session's envelope as Return-Path, Delivered-To and Received. Bodies
// of a hand-over file (a plain body and the entities' alike) stay in the file until they are copied
// into the message a block at a time, so memory does not grow with the size of a message.
//
// Store, in order: the hand-over file is opened once (only a regular file named directly: no
// symbolic link, FIFO or device in its place) and its name removed after reading; the raw copy
// (rawDir/NNNN.dvm, numbered on from the highest there) is written and synced; the message is
// written to tmp/ and linked into new/ by TMaildir (maildir.h), which makes it durable first: with
// the Maildir's journal by one record and one fdatasync (messages up to 1 MiB), otherwise by syncing
// the tmp/ file and, after the link, new/. No syncs with sync off. The attachment files it was rebuilt
// from are removed from the download folder (unless keepDownloads) by Tidy, once the poke is
// answered: dvrecv calls it when it next has nothing to do, the next Store calls it first and the
// destructor last, so a large attachment's removal does not hold up the server's reply. Tidy also
// hands the journal to its checkpoint (everything in it made durable in the Maildir, the journal
// emptied, in the journal's own thread) once no message was stored for checkpointQuiet; while
// messages come the journal checkpoints itself every second; the destructor checkpoints it too, so
// a normal end leaves it empty. The first Prepare opens the journal and puts
// back into the Maildir what a crash left in it (Recovered counts those messages). Files are made
// readable by the user only, folders 0700.
//
// Results: true when the message is durable in new/ (it survives a crash of dvrecv and of the
// machine); false with a reason in error (a bad path, something other than a regular file in the
// hand-over file's place, a stream that does not hold exactly one TMessData, an attachment without
// its file, a Maildir that cannot take the message), and then nothing is left in the Maildir. Lines
// for a person (the journal refused or failed, so each message is synced on its own; messages put
// back at the start) wait in TakeNotes. Nothing here pumps messages.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "client/envelope.h"

class TMaildir;

// The longest hand-over path that is taken.
constexpr std::size_t MaxHandOverPath = 4096;

struct TStoreOptions {
    std::string maildir;         // absolute POSIX path
    std::string rawDir;          // absolute POSIX path; empty: no raw copies
    std::string serverWorkDir;   // absolute POSIX path of the server's working folder
    bool sync = true;            // --no-fsync clears it
    bool keepDownloads = false;  // --keep-downloads
    // The download folder named to the server (DOS or POSIX form, relative to serverWorkDir): only
    // attachment files directly in it are removed once their message is stored.
    std::string downloadDir = "DL";
    // The server's spool folder (absolute POSIX path) when it has one of its own; empty: large records
    // are handed over in the work folder.
    std::string spoolDir;
    // The file name of the Maildir's journal (".dvrecv-journal.K" for one of several servers).
    std::string journalName = ".dvrecv-journal";
    // The supervisor's journal service to make records durable through (journal_service.h), owned by
    // the store from then on; -1: the Maildir's journal of this process.
    int journalService = -1;
    // How long no message must have been stored before Tidy checkpoints the Maildir's journal.
    std::chrono::milliseconds checkpointQuiet{50};
};

struct TStoredMessage {
    std::string file;                // the message's path in new/
    std::size_t streamBytes = 0;     // the size of the record's object stream
    std::uint64_t messageBytes = 0;  // the size of the stored message
    std::string subject;             // the record's Subject field ("" when it has none)
};

class TRecordStore {
  public:
    explicit TRecordStore(TStoreOptions options);
    ~TRecordStore();
    TRecordStore(const TRecordStore&) = delete;
    TRecordStore& operator=(const TRecordStore&) = delete;

    // Makes the Maildir's folders (0700) and the raw folder; the first time with sync on it also opens
    // the Maildir's journal and puts back what it holds (see TakeNotes, Recovered). Store prepares them
    // only until this has succeeded once, and again only for a folder that went away (found when a
    // file cannot be made).
    bool Prepare(std::string& error);
    // Stores one record (the data of a "Dorvane_RecvMessage" poke); true when it is durable in new/.
    bool Store(const unsigned char* data, std::size_t size, const TEnvelope& envelope, TStoredMessage& stored,
               std::string& error);
    // Removes the attachment files of the messages stored so far and checkpoints the journal when
    // it is due; cheap when there is nothing to do.
    void Tidy();
    // Makes the download folder again (mode 0700) when it went away, so that the server can write
    // the next message's attachments into it (dvrecv calls it when the server tells of an error or
    // refuses a message: a missing folder shows first as an attachment not stored). A note says so.
    void KeepDownloadFolder();
    // The same for the spool folder, so that the server can hand over the next large record (dvrecv
    // calls it when the server tells that it could not write its spool file).
    void KeepSpoolFolder();
    // Lines for a person, each given once (see above); empty when there is nothing new.
    std::vector<std::string> TakeNotes();
    // Messages put back into the Maildir from its journal.
    std::size_t Recovered() const;

  private:
    void RemoveStoredDownloads();
    void KeepFolder(const std::string& folder, const char* what);

    TStoreOptions options_;
    std::unique_ptr<TMaildir> maildir_;
    std::vector<std::string> downloads_;  // attachment files of stored messages, still to be removed
    std::vector<std::string> notes_;
    unsigned long long LastRaw = 0;  // the number of the last raw copy saved (0: none yet)
    bool prepared_ = false;           // the folders were made or found by Prepare
};

// dvrecv --dump FILE: the record file (a .dvm or a hand-over file) as JSON on out; 0 on success,
// 2 with a reason in error when the file is not a record.
int DumpRecordFile(const std::string& path, std::ostream& out, std::string& error);

// True (and path set) when data is a path with its zero byte rather than an object stream.
bool IsHandOverPath(const unsigned char* data, std::size_t size, std::string& path);
