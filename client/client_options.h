// The command line of dvrecv, the reference mail client: where the server is, how it is started, where
// received mail goes, how dvrecv talks to its terminal, and the answers the client gives to the
// server's configuration requests. Parsed from argv before the task starts, so that paths and texts
// keep their spaces. Each option is declared once, in one table per group, and the help text is made
// from those tables (the user's options first, the testing ones apart under their own heading; the
// options dvrecv passes to its own workers are not listed).
//
// A worker (--worker K) is dvrecv started by dvrecv for server K: the listening socket is its
// descriptor 3, its events go to descriptor 4 (worker_events.h), and the supervisor holds the locks of
// the folders (a worker never takes them: see LocksHeld).
//
// The password is never taken from the command line: --password-file names a file, or "-" for standard
// input. ParseClientOptions returns false with a message for unknown options and missing or bad values
// (dvrecv then exits with status 2); --help sets help and succeeds. Nothing here pumps messages.
#pragma once

#include <string>
#include <utility>
#include <vector>

// How dvrecv shows what happens: Auto is one status line updated in place on a terminal and, elsewhere,
// one line per stored message, the errors (one per refused message) and dvrecv's notes; Verbose adds
// every notice of the server as a line "ITEM: TEXT", on a terminal too; Quiet is errors only.
enum class TOutputMode { Auto, Verbose, Quiet };

struct TClientOptions {
    std::string serverPath;     // default: smtprv.exe beside dvrecv
    std::string serverOptions;  // the server's command line, empty for none
    std::string workDir;        // the server's current directory, empty for ours
    std::string serverLog;      // where the server's standard output goes, empty to discard it
    std::string winsockDir;     // default: the directory of dvrecv
    std::string mailHost = "127.0.0.1";
    std::string sendHost;
    std::string logOn = "Y";          // the first "Dorvane_REQ_LogOn" answer
    std::string socketLogging = "N";  // the second "Dorvane_REQ_LogOn" answer
    std::string downloadDir = "DL";
    std::string maildir = "Maildir";  // where received messages are stored
    std::string spoolDir;
    std::string rawDir;        // where a copy of every record is kept, empty for none
    std::string passwordFile;  // a file, "-" for standard input, empty for no password
    std::string userName;
    std::string dumpFile;                                      // --dump FILE: show that record file and exit
    std::vector<std::pair<std::string, std::string>> answers;  // --answer ITEM=TEXT
    std::vector<std::pair<std::string, int>> delays;           // --delay-request ITEM=SECONDS
    std::vector<std::pair<std::string, std::string>> executeWhen;  // --execute-when ITEM=COMMAND
    std::vector<std::string> adviseItems;                          // --advise ITEM
    std::vector<std::string> commands;  // --execute COMMAND: sent after connecting, before the start
    int cancelAfter = -1;               // seconds after the service start, -1 never
    int dropSinkAfter = -1;   // seconds after the service start: end the server's conversation to us
    int shutdownAfter = -1;   // seconds after the service start, -1 never
    int startTimeout = 30;    // seconds to wait for the server to be ready and to connect back
    int port = 0;             // the SMTP port the server really listens on, 0: dvrecv chooses
    int servers = 0;          // --servers N with --keep-serving; 0: the default
    int worker = 0;           // --worker K (hidden): this dvrecv is server K's worker of a supervisor
    std::string journalName;  // --journal-name (hidden): the worker's journal in the Maildir
    int journalSocket = 0;    // --journal-socket FD (hidden): the supervisor's journal service, else 0
    static constexpr int kMaxServers = 64;
    static constexpr int kDefaultServers = 4;
    bool keepServing = false;     // start the next service whenever one ends, until a signal
    bool refuseMessages = false;  // refuse every record (the peer is told to send again)
    bool sync = true;             // --no-fsync clears it
    bool keepDownloads = false;   // keep the attachment files after the message is stored
    TOutputMode output = TOutputMode::Auto;
    bool startService = true;
    bool printRequests = false;
    bool help = false;
};

// How many servers the options ask for: --servers N with --keep-serving (default kDefaultServers), else 1.
int ServerCount(const TClientOptions& options);
// True when another process (the supervisor) holds the locks of dvrecv's folders for this one.
inline bool LocksHeld(const TClientOptions& options) {
    return options.worker > 0;
}

// Fills options from argv[1..]; false with a message in error for a bad command line.
bool ParseClientOptions(int argc, char** argv, TClientOptions& options, std::string& error);
// The item name with the "Dorvane_" prefix, whether or not it was given with it.
std::string FullItemName(const std::string& item);
// The item name without the "Dorvane_" prefix, as notices and requests are printed.
std::string ShortItemName(const std::string& item);
// The help text: the options by group, the environment variables and the exit statuses.
std::string ClientUsage();

// Exit statuses of dvrecv.
inline constexpr int kExitOk = 0;       // every service ended and every message accepted was stored
inline constexpr int kExitError = 1;    // an error (also: a single service that did not finish)
inline constexpr int kExitUsage = 2;    // a bad command line, or --dump of a file that is no record
inline constexpr int kExitRefused = 3;  // some message was refused; its sender was told to send again
