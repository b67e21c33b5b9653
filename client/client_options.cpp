#include "client/client_options.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kItemPrefix = "Dorvane_";
constexpr int kMaxSeconds = 24 * 3600;

bool ParseSeconds(const std::string& text, int& seconds) {
    if (text.empty() || text.size() > 6) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    seconds = std::atoi(text.c_str());
    return seconds <= kMaxSeconds;
}

bool SplitAssignment(const std::string& text, std::string& name, std::string& value) {
    std::string::size_type equals = text.find('=');
    if (equals == std::string::npos || equals == 0) return false;
    name = FullItemName(text.substr(0, equals));
    value = text.substr(equals + 1);
    return true;
}

// Options that take a plain text value, by the field they fill.
struct TextOption {
    const char* name;
    std::string TClientOptions::*field;
};

const TextOption kTextOptions[] = {
    {"--server", &TClientOptions::serverPath},
    {"--server-options", &TClientOptions::serverOptions},
    {"--work-dir", &TClientOptions::workDir},
    {"--server-log", &TClientOptions::serverLog},
    {"--winsock-dir", &TClientOptions::winsockDir},
    {"--mail-host", &TClientOptions::mailHost},
    {"--send-host", &TClientOptions::sendHost},
    {"--logon", &TClientOptions::logOn},
    {"--socket-logging", &TClientOptions::socketLogging},
    {"--download-dir", &TClientOptions::downloadDir},
    {"--maildir", &TClientOptions::maildir},
    {"--spool-dir", &TClientOptions::spoolDir},
    {"--password-file", &TClientOptions::passwordFile},
    {"--user-name", &TClientOptions::userName},
};

struct SecondsOption {
    const char* name;
    int TClientOptions::*field;
};

const SecondsOption kSecondsOptions[] = {
    {"--cancel-after", &TClientOptions::cancelAfter},
    {"--shutdown-after", &TClientOptions::shutdownAfter},
    {"--drop-sink-after", &TClientOptions::dropSinkAfter},
    {"--start-timeout", &TClientOptions::startTimeout},
};

bool ParseValueOption(const std::string& name, const std::string& value, TClientOptions& options,
                      std::string& error) {
    for (const TextOption& option : kTextOptions) {
        if (name != option.name) continue;
        options.*option.field = value;
        return true;
    }
    for (const SecondsOption& option : kSecondsOptions) {
        if (name != option.name) continue;
        if (ParseSeconds(value, options.*option.field)) return true;
        error = name + " needs a number of seconds, not '" + value + "'";
        return false;
    }
    std::string item, text;
    if (name == "--advise") {
        options.adviseItems.push_back(FullItemName(value));
        return true;
    }
    if (name == "--execute") {
        options.commands.push_back(value);
        return true;
    }
    if (!SplitAssignment(value, item, text)) {
        error = name + " needs ITEM=VALUE, not '" + value + "'";
        return false;
    }
    if (name == "--answer") {
        options.answers.emplace_back(item, text);
        return true;
    }
    if (name == "--execute-when") {
        options.executeWhen.emplace_back(item, text);
        return true;
    }
    int seconds = 0;
    if (!ParseSeconds(text, seconds)) {
        error = name + " needs ITEM=SECONDS, not '" + value + "'";
        return false;
    }
    options.delays.emplace_back(item, seconds);
    return true;
}

bool TakesValue(const std::string& name) {
    for (const TextOption& option : kTextOptions)
        if (name == option.name) return true;
    for (const SecondsOption& option : kSecondsOptions)
        if (name == option.name) return true;
    return name == "--advise" || name == "--execute" || name == "--answer" || name == "--execute-when" ||
           name == "--delay-request";
}

}  // namespace

std::string FullItemName(const std::string& item) {
    if (item.compare(0, std::strlen(kItemPrefix), kItemPrefix) == 0) return item;
    return kItemPrefix + item;
}

std::string ShortItemName(const std::string& item) {
    if (item.compare(0, std::strlen(kItemPrefix), kItemPrefix) == 0)
        return item.substr(std::strlen(kItemPrefix));
    return item;
}

bool ParseClientOptions(int argc, char** argv, TClientOptions& options, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool inlineValue = false;
        if (arg.compare(0, 2, "--") == 0) {
            std::string::size_type equals = arg.find('=');
            if (equals != std::string::npos && TakesValue(arg.substr(0, equals))) {
                value = arg.substr(equals + 1);
                arg = arg.substr(0, equals);
                inlineValue = true;
            }
        }
        if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--no-start") {
            options.startService = false;
        } else if (arg == "--print-requests") {
            options.printRequests = true;
        } else if (TakesValue(arg)) {
            if (!inlineValue) {
                if (i + 1 >= argc) {
                    error = arg + " needs a value";
                    return false;
                }
                value = argv[++i];
            }
            if (!ParseValueOption(arg, value, options, error)) return false;
        } else {
            error = "unknown option '" + arg + "'";
            return false;
        }
    }
    if (options.startTimeout < 1) options.startTimeout = 1;
    return true;
}

const char* ClientUsage() {
    return "usage: dvrecv [options]\n"
           "  --server PATH            the server program (default: smtprv.exe beside dvrecv)\n"
           "  --server-options TEXT    the server's command line (option letters M, H, I)\n"
           "  --work-dir DIR           the server's working directory (default: the current one)\n"
           "  --server-log FILE        keep the server's standard output in FILE\n"
           "  --winsock-dir DIR        where winsock.dll lies (default: the directory of dvrecv)\n"
           "  --mail-host HOST         the address to receive mail on (default 127.0.0.1)\n"
           "  --send-host HOST         the outgoing mail host\n"
           "  --logon TEXT             answer to the first Dorvane_REQ_LogOn (default Y)\n"
           "  --socket-logging TEXT    answer to the second Dorvane_REQ_LogOn (Y: log the SMTP dialogue)\n"
           "  --download-dir DIR       where attachments are stored (default DL)\n"
           "  --maildir DIR            the Maildir received messages go to (default Maildir)\n"
           "  --spool-dir DIR          where large records are handed over (default: the current one)\n"
           "  --user-name NAME         answer to Dorvane_REQ_UserName\n"
           "  --password-file FILE     the password, first line of FILE, or - for standard input\n"
           "  --answer ITEM=TEXT       answer ITEM with TEXT\n"
           "  --cancel-after SECONDS   send Dorvane_ServiceCancel SECONDS after the service start\n"
           "  --shutdown-after SECONDS send Dorvane_ServiceShutDown SECONDS after the service start\n"
           "  --drop-sink-after SECONDS  end the server's conversation to the sink SECONDS after the start\n"
           "  --no-start               connect, but do not start a service\n"
           "  --advise ITEM            ask for an advise loop on ITEM and print the outcome\n"
           "  --execute COMMAND        send COMMAND after connecting, before the service start\n"
           "  --print-requests         print each request answered as 'Request: ITEM'\n"
           "  --delay-request ITEM=SECONDS  wait SECONDS before answering the first request of ITEM\n"
           "  --execute-when ITEM=COMMAND   send COMMAND when ITEM is first requested (or Alive executed)\n"
           "  --start-timeout SECONDS  how long to wait for the server (default 30)\n";
}
