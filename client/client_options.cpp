/*
 * Turns the command line of dvrecv into a filled TClientOptions. Constant tables pair each option
 * name with a pointer to the field it sets, and MakeApp walks them group by group to build one
 * CLI11 application, so parsing and help text come from the same data. CLI11 writes plain values
 * straight into the options, while ITEM=VALUE lists and the output modes are collected aside and
 * checked once the parse has succeeded. Defaults that depend on where the program is installed are
 * filled in last, so that they replace only what the user left empty.
 */
#include "client/client_options.h"

#include <sys/stat.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>

#include "dorvane_build.h"

namespace {

constexpr const char* kItemPrefix = "Dorvane_";
// One day, 86400 seconds. It bounds both the number options CLI11 checks and the ITEM=SECONDS
// values that ParseSeconds checks.
constexpr int kMaxSeconds = 24 * 3600;

// AddGroup compares these group names by address, not by text. A table row must therefore use one
// of these constants; a literal with the same words could be a different pointer, and its option
// would then never be added.
constexpr const char* kReceiving = "Receiving mail";
constexpr const char* kOutput = "What dvrecv shows";
constexpr const char* kServer = "The server";
constexpr const char* kAnswers = "Answers to the server";
constexpr const char* kTesting = "Testing (scripted conversations, apart from the user's options)";
// Options dvrecv gives its own workers (one per server with --keep-serving); never listed.
constexpr const char* kHidden = "";

// Options that take a plain text value, by the field they fill.
struct TextOption {
    // One of the group constants above, not a copy of its text.
    const char* group;
    const char* name;
    const char* value;  // the value's name in the help text
    // A pointer to member names the field without an object, so the table can be constant;
    // AddGroup joins it with the actual options through options.*field.
    std::string TClientOptions::*field;
    const char* help;
};

// The defaults named in these help texts are only words. The values themselves come from the
// initializers of TClientOptions or are chosen later, as FillProgramDefaults does for --server, so
// a changed default has to be changed in both places.
const TextOption kTextOptions[] = {
    {kReceiving, "--mail-host", "HOST", &TClientOptions::mailHost,
     "the address to receive mail on (default 127.0.0.1)"},
    {kReceiving, "--maildir", "DIR", &TClientOptions::maildir,
     "the Maildir received messages go to (default Maildir)"},
    {kReceiving, "--download-dir", "DIR", &TClientOptions::downloadDir,
     "where attachments are stored (default DL; made when missing)"},
    {kReceiving, "--spool-dir", "DIR", &TClientOptions::spoolDir,
     "where large records are handed over (default: the current folder; made when missing)"},
    {kReceiving, "--raw-dir", "DIR", &TClientOptions::rawDir, "keep a copy of every record received in DIR"},
    {kTesting, "--logon", "TEXT", &TClientOptions::logOn,
     "the answer to the server's first log-on request, which it does not use (default Y)"},
    {kHidden, "--journal-name", "NAME", &TClientOptions::journalName, ""},
    {kReceiving, "--dump", "FILE", &TClientOptions::dumpFile,
     "show the record file FILE and exit; starts nothing"},
    {kServer, "--server", "PATH", &TClientOptions::serverPath,
     "the server program (default: smtprv.exe beside dvrecv, else in " DORVANE_PROGRAMDIR_FROM_BINDIR ")"},
    {kServer, "--server-options", "TEXT", &TClientOptions::serverOptions,
     "the server's command line: M starts it minimized, H hidden, I keeps it after its service (dvrecv "
     "adds I with --keep-serving)"},
    {kServer, "--work-dir", "DIR", &TClientOptions::workDir,
     "the server's working folder, with its log and trace (default: the current one; with several "
     "servers DIR/1 ... DIR/N)"},
    {kServer, "--server-log", "FILE", &TClientOptions::serverLog,
     "keep the server's standard output in FILE"},
    {kServer, "--winsock-dir", "DIR", &TClientOptions::winsockDir,
     "where winsock.dll lies (default: the folder of the default server program)"},
    {kAnswers, "--send-host", "HOST", &TClientOptions::sendHost, "the outgoing mail host"},
    {kAnswers, "--socket-logging", "Y|N", &TClientOptions::socketLogging,
     "Y puts the raw SMTP dialogue into the server's log (default N)"},
    {kAnswers, "--user-name", "NAME", &TClientOptions::userName, "the user name the server is told"},
    {kAnswers, "--password-file", "FILE", &TClientOptions::passwordFile,
     "the password: the first line of FILE, or - for standard input"},
};

struct NumberOption {
    const char* group;
    const char* name;
    const char* value;
    int TClientOptions::*field;
    // Both bounds are inclusive, as CLI::Range takes them.
    int low, high;
    const char* help;
};

// The range is checked only for a value that is given, so a field may start outside it to mean
// "not set": port starts at 0 while --port 0 is refused, and cancelAfter starts at -1 while the
// lowest accepted value is 0. The help of --servers repeats kDefaultServers and kMaxServers as
// plain digits, which must follow those constants.
const NumberOption kNumberOptions[] = {
    {kReceiving, "--port", "N", &TClientOptions::port, 1, 65535,
     "the SMTP port to listen on, 1 to 65535 (default 25 for root, else 2525)"},
    {kReceiving, "--servers", "N", &TClientOptions::servers, 1, TClientOptions::kMaxServers,
     "with --keep-serving, N servers take connections at once (default 4, at most 64)"},
    {kHidden, "--worker", "K", &TClientOptions::worker, 1, TClientOptions::kMaxServers, ""},
    {kHidden, "--journal-socket", "FD", &TClientOptions::journalSocket, 3, 1023, ""},
    {kServer, "--start-timeout", "SECONDS", &TClientOptions::startTimeout, 0, kMaxSeconds,
     "seconds to wait for the server (default 30)"},
    {kTesting, "--cancel-after", "SECONDS", &TClientOptions::cancelAfter, 0, kMaxSeconds,
     "send Dorvane_ServiceCancel SECONDS after the service start"},
    {kTesting, "--shutdown-after", "SECONDS", &TClientOptions::shutdownAfter, 0, kMaxSeconds,
     "send Dorvane_ServiceShutDown SECONDS after the service start"},
    {kTesting, "--drop-sink-after", "SECONDS", &TClientOptions::dropSinkAfter, 0, kMaxSeconds,
     "end the server's conversation to the sink SECONDS after the start"},
};

struct FlagOption {
    const char* group;
    const char* name;
    bool TClientOptions::*field;
    bool value;  // what the flag sets the field to
    const char* help;
};

// Options that take no value. Fields that start true, sync and startService, are cleared by their
// flag, which is why each row carries the value to set.
const FlagOption kFlagOptions[] = {
    {kReceiving, "--keep-serving", &TClientOptions::keepServing, true,
     "serve SMTP connections until Ctrl-C or SIGTERM, several at once (--servers)"},
    {kReceiving, "--refuse-messages", &TClientOptions::refuseMessages, true,
     "refuse every message (the sender is told to try again later)"},
    {kReceiving, "--no-fsync", &TClientOptions::sync, false,
     "do not wait for stored messages to reach the disk"},
    {kReceiving, "--keep-downloads", &TClientOptions::keepDownloads, true,
     "keep the attachment files once the message is stored"},
    {kTesting, "--no-start", &TClientOptions::startService, false, "connect, but do not start a service"},
    {kTesting, "--print-requests", &TClientOptions::printRequests, true,
     "print each request answered as 'Request: ITEM'"},
};

// Options of the form ITEM=VALUE (or a bare ITEM), kept as given and checked after the parse.
struct ListValues {
    // These are raw texts from CLI11. TakeLists turns them into the typed lists of TClientOptions,
    // which keeps the checks of ITEM=VALUE out of the parser.
    std::vector<std::string> answers, delays, executeWhen, advise, execute;
};

struct ListOption {
    const char* name;
    const char* value;
    std::vector<std::string> ListValues::*values;
    const char* help;
};

// These rows have no group field because AddGroup puts all of them under kTesting. Each may be
// repeated on one command line, and its values add up.
const ListOption kListOptions[] = {
    {"--answer", "ITEM=TEXT", &ListValues::answers, "answer ITEM with TEXT"},
    {"--delay-request", "ITEM=SECONDS", &ListValues::delays,
     "wait SECONDS before answering the first request of ITEM"},
    {"--execute-when", "ITEM=COMMAND", &ListValues::executeWhen,
     "send COMMAND when ITEM is first requested, or Alive executed"},
    {"--advise", "ITEM", &ListValues::advise, "ask for an advise loop on ITEM and print the outcome"},
    {"--execute", "COMMAND", &ListValues::execute, "send COMMAND after connecting, before the service start"},
};

const char* const kFooter =
    "\nEnvironment:\n"
    "  DORVANE_WINSOCK_PORTMAP   ports winsock.dll moves, e.g. 25=2525 (--port sets the pair of 25)\n"
    "  DORVANE_WINSOCK_IDLE_TIMEOUT\n"
    "                            seconds a silent SMTP peer is waited for (default 300, 0 for ever)\n"
    "  XDG_RUNTIME_DIR           the private DDE folder; a separate one allows a second dvrecv\n"
    "  LISTEN_PID, LISTEN_FDS    a listening socket passed by systemd (socket activation): with\n"
    "                            --keep-serving dvrecv serves on it (see contrib/systemd/)\n"
    "  DORVANE_DRIVE_X           the POSIX folder that DOS drive X: maps to (C: is /)\n"
    "\nExit status:\n"
    "  0  every service ended and every message accepted was stored\n"
    "  1  an error (a service that did not finish, a server that could not be started)\n"
    "  2  a bad command line, or --dump of a file that is no record\n"
    "  3  some message was refused; its sender was told to send it again\n";

// Splits at the first '=', so the value may hold more of them: "REQ_UserName=a=b" gives
// "Dorvane_REQ_UserName" and "a=b". An empty value is accepted, as in "ITEM=", but an empty item
// is not. On false, name and value are left as they were.
bool SplitAssignment(const std::string& text, std::string& name, std::string& value) {
    std::string::size_type equals = text.find('=');
    if (equals == std::string::npos || equals == 0) return false;
    name = FullItemName(text.substr(0, equals));
    value = text.substr(equals + 1);
    return true;
}

// Accepts decimal digits only, without sign or spaces. "86400" passes and "86401" is refused, but
// seconds has been overwritten in both cases, so use it only after true.
bool ParseSeconds(const std::string& text, int& seconds) {
    // Six digits are at most 999999, which fits an int, so std::stoi below cannot throw for
    // overflow; the digit check rules out its other exception.
    if (text.empty() || text.size() > 6) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    seconds = std::stoi(text);
    return seconds <= kMaxSeconds;
}

// Appends the pairs in the order given and keeps duplicates. It stops at the first bad value, with
// the pairs before it already in the list; the name serves only the error message.
bool TakeAssignments(const std::vector<std::string>& values, const char* name,
                     std::vector<std::pair<std::string, std::string>>& into, std::string& error) {
    for (const std::string& value : values) {
        std::string item, text;
        if (!SplitAssignment(value, item, text)) {
            error = std::string(name) + " needs ITEM=VALUE, not '" + value + "'";
            return false;
        }
        into.emplace_back(item, text);
    }
    return true;
}

// Runs after a successful parse and reports only the first bad value it meets. Since it appends to
// options, lists that were not empty before keep their old entries.
bool TakeLists(const ListValues& lists, TClientOptions& options, std::string& error) {
    if (!TakeAssignments(lists.answers, "--answer", options.answers, error)) return false;
    if (!TakeAssignments(lists.executeWhen, "--execute-when", options.executeWhen, error)) return false;
    // TakeAssignments yields text pairs, whereas options.delays holds whole seconds, so the delays
    // pass through this list to have their numbers checked.
    std::vector<std::pair<std::string, std::string>> delays;
    if (!TakeAssignments(lists.delays, "--delay-request", delays, error)) return false;
    for (const auto& [item, text] : delays) {
        int seconds = 0;
        if (!ParseSeconds(text, seconds)) {
            // The item already carries its prefix here, so it is taken off again:
            // "REQ_TimeZone=soon" is reported in that form, and so is "Dorvane_REQ_TimeZone=soon".
            error = "--delay-request needs ITEM=SECONDS, not '" + ShortItemName(item) + "=" + text + "'";
            return false;
        }
        options.delays.emplace_back(item, seconds);
    }
    for (const std::string& item : lists.advise) options.adviseItems.push_back(FullItemName(item));
    // Commands are passed on exactly as typed; unlike items, they get no prefix.
    options.commands.insert(options.commands.end(), lists.execute.begin(), lists.execute.end());
    return true;
}

// The help text lists the groups in this order: the user's options first, the testing ones last.
const char* const kGroups[] = {kReceiving, kOutput, kServer, kAnswers, kTesting, kHidden};

// A mode flag cannot go into kFlagOptions, whose rows set bool fields. Its mode is collected in a
// list instead, so that TakeOutput can see a conflict between the two.
struct OutputOption {
    const char* name;
    TOutputMode mode;
    const char* help;
};

const OutputOption kOutputOptions[] = {
    {"--verbose", TOutputMode::Verbose,
     "also every notice of the server as a line 'ITEM: TEXT' (with several servers after 'server K: '), "
     "on a terminal too; without it and without a terminal: a line per stored message, the errors "
     "(one per refused message) and dvrecv's notes"},
    {"--quiet", TOutputMode::Quiet, "errors only"},
};

// Adds the options of one group, in table order within flags, texts, numbers and so on. The
// application keeps references to options, lists and outputs, so all three must outlive its last
// parse.
void AddGroup(CLI::App& app, const char* group, TClientOptions& options, ListValues& lists,
              std::vector<TOutputMode>& outputs) {
    for (const FlagOption& flag : kFlagOptions) {
        // An address comparison, which holds because caller and tables use the same constants.
        if (flag.group != group) continue;
        // The lambda captures the field's address and a copy of the value, because the loop
        // variable is gone by the time CLI11 runs the callback.
        bool* field = &(options.*flag.field);
        const bool value = flag.value;
        app.add_flag_callback(
               flag.name, [field, value] { *field = value; }, flag.help)
            ->group(group);
    }
    for (const TextOption& text : kTextOptions)
        if (text.group == group)
            app.add_option(text.name, options.*text.field, text.help)->type_name(text.value)->group(group);
    // The empty description keeps CLI11 from adding the range to the option's help line; where the
    // range matters to the user, the help text states it.
    for (const NumberOption& number : kNumberOptions)
        if (number.group == group)
            app.add_option(number.name, options.*number.field, number.help)
                ->check(CLI::Range(number.low, number.high).description(""))
                ->type_name(number.value)
                ->group(group);
    if (group == kOutput)
        for (const OutputOption& output : kOutputOptions) {
            const TOutputMode mode = output.mode;
            app.add_flag_callback(
                   output.name, [&outputs, mode] { outputs.push_back(mode); }, output.help)
                ->group(group);
        }
    // Here every value counts: with "--execute A --execute B" both must reach the list, so these
    // options ask for TakeAll in place of the TakeLast that MakeApp sets as the default.
    if (group == kTesting)
        for (const ListOption& list : kListOptions)
            app.add_option(list.name, lists.*list.values, list.help)
                ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
                ->type_name(list.value)
                ->group(group);
}

// The folder of the running program, from the kernel's link (symbolic links resolved), empty when unknown.
std::string OwnFolder() {
    char path[PATH_MAX];
    // readlink does not end the text with a zero byte, so the string below is built from the
    // returned length n.
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return std::string();
    return std::filesystem::path(std::string(path, static_cast<std::size_t>(n))).parent_path().string();
}

// False for a folder and for a path that cannot be examined. stat follows symbolic links, so a
// link to a regular file counts as one.
bool IsFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Where smtprv.exe and winsock.dll are looked for when no option names them: beside dvrecv (the build
// tree), else in the installed program folder, found relative to dvrecv's own folder so that an
// installed tree works in any prefix. When neither holds the server, beside dvrecv, as the message
// about the missing server then says.
std::string ProgramFolder() {
    const std::string here = OwnFolder();
    if (here.empty() || IsFile(here + "/smtprv.exe")) return here;
    // The build supplies the path from the program's folder to the data folder; lexically_normal
    // folds its ".." parts by text alone, without touching the disk.
    const std::string installed =
        (std::filesystem::path(here) / DORVANE_PROGRAMDIR_FROM_BINDIR).lexically_normal().string();
    return IsFile(installed + "/smtprv.exe") ? installed : here;
}

// The defaults of --server and --winsock-dir: both in the program folder.
void FillProgramDefaults(TClientOptions& options) {
    // With both paths given there is nothing to look up, and the file system is left alone.
    if (!options.serverPath.empty() && !options.winsockDir.empty()) return;
    const std::string folder = ProgramFolder();
    if (folder.empty()) return;  // left to the client's own defaults
    // Each path is filled separately. With only --server given, winsockDir still becomes the
    // default program folder, not the folder of the given server.
    if (options.serverPath.empty()) options.serverPath = folder + "/smtprv.exe";
    if (options.winsockDir.empty()) options.winsockDir = folder;
}

// The whole command line as one CLI11 application over options and lists.
std::unique_ptr<CLI::App> MakeApp(TClientOptions& options, ListValues& lists,
                                  std::vector<TOutputMode>& outputs) {
    auto app = std::make_unique<CLI::App>(
        "dvrecv: receives mail through smtprv.exe and stores every message in a Maildir.", "dvrecv");
    // An option given twice takes its last value, so a later argument can override an earlier one.
    app->option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app->get_formatter()->column_width(30);
    app->footer(kFooter);
    // The order of kGroups becomes the order of the headings in the help, so the groups are added
    // in that order.
    for (const char* group : kGroups) AddGroup(*app, group, options, lists, outputs);
    // --version prints the version of the build and ends dvrecv at once; it starts nothing.
    app->add_flag_callback(
           "--version",
           [] {
               std::cout << "dvrecv " DORVANE_VERSION "\n" << std::flush;
               std::exit(kExitOk);
           },
           "show the version and exit")
        ->group(kOutput);
    return app;
}

// --verbose and --quiet exclude each other; either may be given more than once.
bool TakeOutput(const std::vector<TOutputMode>& outputs, TClientOptions& options, std::string& error) {
    // The first entry replaces Auto, and a later one must agree with it. For Verbose followed by
    // Quiet, the first sets the mode and the second fails; the reverse order fails likewise.
    for (TOutputMode mode : outputs) {
        if (options.output != TOutputMode::Auto && options.output != mode) {
            error = "--verbose and --quiet exclude each other";
            return false;
        }
        options.output = mode;
    }
    return true;
}

}  // namespace

// An item shorter than the prefix simply compares unequal and gets it: "Alive" becomes
// "Dorvane_Alive". Applying the function twice changes nothing more.
std::string FullItemName(const std::string& item) {
    if (item.compare(0, std::strlen(kItemPrefix), kItemPrefix) == 0) return item;
    return kItemPrefix + item;
}

// Takes off one prefix at most and returns other names unchanged.
std::string ShortItemName(const std::string& item) {
    if (item.compare(0, std::strlen(kItemPrefix), kItemPrefix) == 0)
        return item.substr(std::strlen(kItemPrefix));
    return item;
}

// On false the options may be partly filled, since CLI11 and TakeLists write into them as they go;
// the caller should use only the error then.
bool ParseClientOptions(int argc, char** argv, TClientOptions& options, std::string& error) {
    ListValues lists;
    std::vector<TOutputMode> outputs;
    std::unique_ptr<CLI::App> app = MakeApp(options, lists, outputs);
    try {
        app->parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        // CallForHelp is itself a kind of ParseError, so its handler has to come first or --help
        // would count as a bad command line. The lists are not checked and no program defaults are
        // filled in on this path.
        options.help = true;
        return true;
    } catch (const CLI::ParseError& e) {
        error = e.what();
        return false;
    }
    // The || stops at the first failure, so its message is not overwritten by a second one.
    if (!TakeLists(lists, options, error) || !TakeOutput(outputs, options, error)) return false;
    // The table lets 0 through, and it is raised here to the shortest wait, one second.
    if (options.startTimeout < 1) options.startTimeout = 1;
    FillProgramDefaults(options);
    return true;
}

// Builds the application over throwaway objects only to print it. The help is returned as a string
// of its own, so nothing refers to these locals afterwards.
std::string ClientUsage() {
    TClientOptions options;
    ListValues lists;
    std::vector<TOutputMode> outputs;
    return MakeApp(options, lists, outputs)->help();
}

// Without --keep-serving, or with --no-start, the number given by --servers has no effect:
// "--servers 8" alone still yields 1. A servers field of 0 means the option was not given.
int ServerCount(const TClientOptions& options) {
    if (!options.keepServing || !options.startService) return 1;
    return options.servers > 0 ? options.servers : TClientOptions::kDefaultServers;
}
