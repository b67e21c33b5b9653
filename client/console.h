// TConsole: what dvrecv shows a person. Four ways, chosen once:
//   Log      (standard output is no terminal): one line per stored message, "RecvMessage: <n> bytes
//            -> <file>", and the closing "Summary: ..." on standard output; the errors (the server's
//            and dvrecv's, "message not stored: ..." for each refused message), the server's warnings
//            and dvrecv's notes on standard error. The server's other notices are not shown: a busy
//            session sends one for every line of message data, too many for a log or a journal;
//   Lines    (--verbose): as Log, and every notice as a line "ITEM: TEXT" before them, as scripts
//            and tests read them;
//   Terminal (standard output is a terminal): one status line rewritten in place (service, message,
//            bytes so far, what happens now) and one summary line per stored message;
//   Quiet    (--quiet): errors only.
// Errors always go to standard error as "dvrecv: TEXT" (the status line is cleared first). A notice
// not shown costs one look at the mode: nothing of its line is made (ShowsProgress tells the caller
// so beforehand).
//
// The console of a worker (one server of several, supervisor.h) relays: in Terminal mode what it
// would show goes to its supervisor as events (worker_events.h), which draws one status line for
// every server; in every mode each stored or refused message is an event for the supervisor's count,
// and it writes no summary. With several servers its label ("server 2: ") goes before each of its
// lines, notes and errors in every mode but Terminal (where the supervisor names the server of each
// stored message). The supervisor sets its status line whole (StatusLine) and tells each stored message's
// server. Notes for the user (where to connect, why a folder was made) go to standard error in Lines
// and Log mode, so the notice lines stay as they were, and to standard output on a terminal.
//
// Output is gathered in the console's own buffer and written to standard output whenever the client
// is about to sleep (Flush; a client that finds input again within a moment holds it up to kHold
// first), before anything goes to standard error, and whenever the buffer is large: a busy session
// sends a progress notice for every line of message data. The status line is redrawn at most every
// 100 ms. Nothing here pumps messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "client/client_options.h"

class TConsole {
  public:
    enum class TMode { Log, Lines, Terminal, Quiet };

    // Log or Terminal by whether standard output is a terminal, unless output says otherwise.
    static TMode ModeFor(TOutputMode output, bool stdoutIsTerminal);
    explicit TConsole(TMode mode);
    TConsole(const TConsole&) = delete;
    TConsole& operator=(const TConsole&) = delete;
    ~TConsole();  // writes out what is buffered

    TMode Mode() const { return mode_; }
    // A notice of the server on item (short name: Progress, Warn, Error, Finished).
    void Notice(std::string_view item, std::string_view text);
    // Whether a progress or finished notice shows anything at all (a line, the status line).
    bool ShowsProgress() const { return mode_ == TMode::Lines || mode_ == TMode::Terminal; }
    // A line of the scripted conversation ("Request: ...", "Advise: ..."): shown in Lines and Log mode.
    void ScriptLine(const std::string& line);
    // Makes this a worker's console that relays to eventFd; label goes before its notes and errors.
    void Relay(int eventFd, const std::string& label);
    // A message stored: its number in this run, its size, subject and file, and the server that
    // took it (0: the one server, not told).
    void Stored(unsigned long number, std::uint64_t bytes, std::size_t streamBytes,
                const std::string& subject, const std::string& file, int server = 0);
    void Refused();
    // The whole status line (the supervisor's, of every server), drawn as State draws its part.
    void StatusLine(const std::string& line);
    void NewService(unsigned long service);
    // What happens now, for the status line ("waiting for a connection on 127.0.0.1 port 2525").
    void State(const std::string& text);
    void Note(const std::string& text);
    void Error(const std::string& text);
    // The closing line: messages stored and refused, and their bytes.
    void Summary(unsigned long stored, unsigned long refused, std::uint64_t bytes);
    void Flush();
    // True while what is gathered may wait for a later Flush: it began to be gathered less than kHold
    // ago (false when nothing is gathered). The client then sleeps a moment before it flushes, and a
    // busy session writes its lines about every kHold instead of once per message.
    bool Holding() const;
    static constexpr std::chrono::milliseconds kHold{50};
    // The last output: a status line still shown is cleared, so the shell's prompt starts on its line.
    void End();

  private:
    // Log or Lines: what is shown is lines, never a status line.
    bool LineMode() const;
    void ClearStatus();
    void DrawStatus(bool force);
    // Adds the pieces to the buffer, written out once it is large.
    void Put(std::initializer_list<std::string_view> pieces);
    // Notes the time when output is about to be gathered into empty buffers.
    void NoteGathering();
    // Writes the buffer to standard output and flushes it.
    void WriteOut();
    void SendEvent(const std::string& line);
    bool Relaying() const { return eventFd_ >= 0 && mode_ == TMode::Terminal; }

    TMode mode_;
    int eventFd_ = -1;
    std::string label_;
    std::string events_;     // events not yet written to eventFd_
    std::string wholeLine_;  // set by StatusLine: drawn instead of the service's own
    unsigned long service_ = 0;
    int message_ = 0;
    long long messageBytes_ = 0;
    std::string state_;
    bool statusShown_ = false;
    std::chrono::steady_clock::time_point lastDraw_{};
    std::string out_;  // what is not yet written to standard output
    // When the output not yet written (out_, events_) began to be gathered.
    std::chrono::steady_clock::time_point gatheredSince_{};
};

// A size as a person reads it: "512 bytes", "2.1 kB", "52.7 MB", "1.3 GB" (powers of 1000).
std::string HumanBytes(std::uint64_t bytes);

// "Mess N (B Bytes)", the server's progress of the message under way: true with number and bytes.
bool ParseMessageProgress(std::string_view text, int& number, long long& bytes);
