#include "client/supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>

#include "client/maildir_recovery.h"
#include "client/password_file.h"
#include "client/start_checks.h"
#include "platform/files.h"
#include "winsock/port_map.h"

namespace {

constexpr int kFirstPauseMs = 500;  // before a lost worker is started again, doubled each time
constexpr int kMaxPauseShift = 6;   // at most 32 s
constexpr auto kSteadyRun = std::chrono::seconds(10);  // a worker that ran this long starts afresh
constexpr auto kStopLimit = std::chrono::seconds(40);  // then a worker that has not ended is killed
constexpr int kTickMs = 250;
constexpr std::size_t kMaxInput = 64 * 1024;     // a worker's event line longer than this is dropped
constexpr std::size_t kStatusPerServerUpTo = 8;  // beyond, the status line counts the servers by state

std::string OwnProgram() {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string("/proc/self/exe");
}

// The folder that holds the supervisor's runtime folders: the user's XDG_RUNTIME_DIR, else /tmp.
std::string RuntimeBase() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/dorvane-dvrecv";
    return "/tmp/dorvane-dvrecv-" + std::to_string(::getuid());
}

// A folder of the user's own with mode 0700, made when missing; a symbolic link or another's folder
// is refused.
bool PrivateFolder(const std::string& path, std::string& error) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot make " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) {
        error = path + " is not a folder of this user";
        return false;
    }
    if ((info.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) {
        error = "cannot make " + path + " private: " + std::strerror(errno);
        return false;
    }
    return true;
}

// The short word for a server's state on the status line.
std::string StateWord(const std::string& state) {
    if (state.starts_with("waiting")) return "waiting";
    if (state.starts_with("Connection")) return "connected";
    const std::string::size_type space = state.find(' ');
    return state.substr(0, std::min<std::string::size_type>(space, 12));
}

}  // namespace

TSupervisor::TSupervisor(const TClientOptions& options, std::vector<std::string> arguments)
    : options_(options),
      arguments_(std::move(arguments)),
      console_(TConsole::ModeFor(options.output, ::isatty(1) == 1)),
      servers_(ServerCount(options)) {}

TSupervisor::~TSupervisor() {
    for (const auto& worker : workers_)
        if (worker->events >= 0) ::close(worker->events);
    for (int fd : {lock_, signals_, password_})
        if (fd >= 0) ::close(fd);
}

int TSupervisor::Run() {
    if (!Prepare()) {
        console_.End();
        return kExitError;
    }
    for (int number = 1; number <= servers_; ++number) {
        workers_.push_back(std::make_unique<TWorker>());
        workers_.back()->number = number;
        workers_.back()->due = TClock::now();
    }
    console_.Note("receiving mail: point an SMTP client at " + address_ + " port " + std::to_string(port_) +
                  (servers_ > 1 ? " (" + std::to_string(servers_) + " servers)" : std::string()));
    Loop();
    StopJournal();
    if (byRequest_)
        console_.Note("stopped by a signal: every service was ended and " +
                      std::string(servers_ > 1 ? "the servers" : "the server") + " closed");
    console_.Summary(stored_, refused_, storedBytes_);
    console_.End();
    if (gaveUp_) return kExitError;
    return refused_ > 0 ? kExitRefused : kExitOk;
}

// ---- setting up ---------------------------------------------------------------------------------

bool TSupervisor::Prepare() {
    self_ = OwnProgram();
    sigset_t set;
    ::sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGCHLD}) ::sigaddset(&set, sig);
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    signals_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals_ < 0) {
        console_.Error(std::string("cannot watch signals: ") + std::strerror(errno));
        return false;
    }
    return TakeRuntimeFolder() && TakePassword() && PrepareFolders() && ClaimFolders() && StartJournal() &&
           TakeSocket();
}

// With several servers and sync on, the one journal of the Maildir that every worker's messages go
// through (journal_service.h); when it cannot be used each worker keeps a journal of its own.
bool TSupervisor::StartJournal() {
    if (!options_.sync || servers_ < 2) return true;
    journal_ = std::make_unique<TJournalService>(maildir_);
    std::string error;
    if (!journal_->Start(error)) {
        console_.Note("the Maildir journal " + journal_->Path() + " cannot be shared (" + error +
                      "): each server keeps a journal of its own");
        journal_.reset();
    }
    ShowJournalNotes();
    if (journal_) RemoveEmptiedJournals();
    return true;
}

// The journals of one worker each (".dvrecv-journal.K", of an earlier version or of a run whose
// service could not start) are no longer written once the workers share one: each that the claim of
// the folders emptied is removed (one that still holds records stays for the next start).
void TSupervisor::RemoveEmptiedJournals() {
    for (const std::string& name : JournalFileNames(maildir_)) {
        if (name == TMaildirJournal::kFileName) continue;
        std::vector<TJournalRecord> records;
        std::string error;
        if (TMaildirJournal::Peek(maildir_, records, error, name) && records.empty())
            ::unlink((maildir_ + "/" + name).c_str());
    }
}

void TSupervisor::ShowJournalNotes() {
    if (!journal_) return;
    for (const std::string& note : journal_->TakeNotes()) console_.Note(note);
}

// Ends the journal service once every worker has ended (it checkpoints the journal) and tells what
// the group commit did.
void TSupervisor::StopJournal() {
    if (!journal_) return;
    journal_->Stop();
    ShowJournalNotes();
    const TJournalService::TCounts counts = journal_->Counts();
    if (counts.records > 0)
        console_.Note(std::to_string(counts.records) + (counts.records == 1 ? " message" : " messages") +
                      " made durable by " + std::to_string(counts.syncs) +
                      (counts.syncs == 1 ? " sync" : " syncs") + " of the shared journal");
    journal_.reset();
}

// The locks of every folder of every server, taken once here (the lock of DIR covers DIR/K), what a
// killed run left removed and the Maildir's journals recovered, before any worker starts.
bool TSupervisor::ClaimFolders() {
    TFolderPlan plan;
    for (const auto& [option, folder] : folders_) {
        if (option == "--work-dir") plan.work = folder;
        if (option == "--spool-dir") plan.spool = folder;
        if (option == "--download-dir") plan.downloads = folder;
    }
    plan.maildir = maildir_;
    plan.keepDownloads = options_.keepDownloads;
    plan.sync = options_.sync;
    std::string error;
    if (!claimed_.Claim(plan, error)) {
        console_.Error(error);
        return false;
    }
    for (const std::string& note : claimed_.TakeNotes()) console_.Note(note);
    return true;
}

// The runtime folder, locked: a second supervisor of the user is refused with the reason.
bool TSupervisor::TakeRuntimeFolder() {
    std::string error;
    runtime_ = RuntimeBase();
    if (!PrivateFolder(runtime_, error)) {
        console_.Error("the runtime folder cannot be used: " + error);
        return false;
    }
    const std::string lock = runtime_ + "/lock";
    lock_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_ < 0 || ::flock(lock_, LOCK_EX | LOCK_NB) != 0) {
        console_.Error(
            "another dvrecv of this user runs already; only one may receive at a time (a second one needs a "
            "separate XDG_RUNTIME_DIR, and with it servers of its own)");
        return false;
    }
    for (int number = 1; number <= servers_; ++number)
        if (!PrivateFolder(runtime_ + "/" + std::to_string(number), error)) {
            console_.Error("the runtime folder cannot be used: " + error);
            return false;
        }
    return true;
}

// The password is read once, here, and reaches every worker as a memory file: standard input can be
// read only once.
bool TSupervisor::TakePassword() {
    if (options_.passwordFile.empty()) return true;
    std::string password;
    std::string error;
    if (!ReadPasswordLine(options_.passwordFile, password, error)) {
        console_.Error(error);
        return false;
    }
    password_ = ::memfd_create("dvrecv-password", MFD_CLOEXEC);
    if (password_ < 0 ||
        ::write(password_, password.data(), password.size()) != static_cast<ssize_t>(password.size())) {
        console_.Error(std::string("cannot hand the password to the servers: ") + std::strerror(errno));
        return false;
    }
    return true;
}

// Every folder a server writes to, made once here (0700), with one numbered subfolder per server when
// there are several: the free-name search and the hand-over file assume one writer.
bool TSupervisor::PrepareFolders() {
    const struct {
        const char* option;
        std::string given;
    } folders[] = {
        {"download-dir", options_.downloadDir},
        {"spool-dir", options_.spoolDir},
        {"raw-dir", options_.rawDir},
        {"work-dir", options_.workDir.empty() ? "." : options_.workDir},
    };
    for (const auto& folder : folders) {
        if (folder.given.empty()) continue;
        TResolvedPath path;
        std::string error;
        bool made = false;
        bool ok = ResolvePath(folder.given, path, error) && EnsureFolder(path.posix, made, error);
        if (ok && made) console_.Note("made the " + std::string(folder.option) + " " + path.posix);
        for (int number = 1; ok && servers_ > 1 && number <= servers_; ++number)
            ok = EnsureFolder(path.posix + "/" + std::to_string(number), made, error);
        if (!ok) {
            console_.Error("the " + std::string(folder.option) + " cannot be used: " + error +
                           " (choose another with --" + folder.option + ")");
            return false;
        }
        folders_.emplace_back(std::string("--") + folder.option, path.posix);
    }
    TResolvedPath path;
    std::string error;
    const std::string server = options_.serverPath.empty()
                                   ? self_.substr(0, self_.find_last_of('/')) + "/smtprv.exe"
                                   : options_.serverPath;
    const std::string winsock =
        options_.winsockDir.empty() ? self_.substr(0, self_.find_last_of('/')) : options_.winsockDir;
    for (const auto& [given, into] : {std::pair{options_.maildir, &maildir_}, std::pair{server, &serverPath_},
                                      std::pair{winsock, &winsockDir_}}) {
        if (!ResolvePath(given, path, error)) {
            console_.Error(error);
            return false;
        }
        *into = path.posix;
    }
    return true;
}

// The listening socket: systemd's when dvrecv was socket-activated, else made on the mail host's
// address and the port of the port plan.
bool TSupervisor::TakeSocket() {
    std::string error;
    int count = 0;
    const TActivation activation{std::getenv("LISTEN_PID"), std::getenv("LISTEN_FDS")};
    const bool activated = ActivationFor(activation, ::getpid(), count, error);
    if (!error.empty()) {
        console_.Error(error);
        return false;
    }
    // What systemd handed over is this process's alone, never its children's.
    for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) ::unsetenv(name);
    if (activated) {
        if (count != 1)
            console_.Note("systemd passed " + std::to_string(count) + " sockets; dvrecv serves on the first");
        if (!socket_.Adopt(TListenSocket::kActivatedFd, error)) {
            console_.Error(error);
            return false;
        }
        activated_ = true;
    } else {
        TPortPlan ports;
        if (!PlanPorts(options_.port, std::getenv(wsock::TPortMap::kVariable), ::geteuid() == 0, ports,
                       error)) {
            console_.Error(error);
            return false;
        }
        if (ports.chosen)
            console_.Note("not root: SMTP port 25 is mapped to " + std::to_string(ports.realPort) +
                          " (--port N chooses another)");
        if (!socket_.Make(options_.mailHost, ports.realPort, error)) {
            console_.Error(error);
            return false;
        }
    }
    address_ = socket_.Address();
    port_ = socket_.Port();
    return true;
}

std::string TSupervisor::WorkerFolder(int number) const {
    return servers_ > 1 ? "/" + std::to_string(number) : std::string();
}

// ---- the workers ------------------------------------------------------------------------------------

// The one place a worker changes phase.
void TSupervisor::Enter(TWorker& worker, TPhase phase) {
    switch (phase) {
        case TPhase::Waiting: {
            // Started again after a pause that grows with each loss in a row.
            if (TClock::now() - worker.started >= kSteadyRun) worker.losses = 0;
            const int shift = std::min(worker.losses++, kMaxPauseShift);
            worker.due = TClock::now() + std::chrono::milliseconds(kFirstPauseMs << shift);
            worker.state = "lost";
            break;
        }
        case TPhase::Running:
            worker.started = TClock::now();
            worker.state = "starting";
            break;
        case TPhase::Stopping:
            ::kill(worker.process.Pid(), SIGTERM);
            worker.state = "stopping";
            break;
        case TPhase::Ended:
            worker.state = "ended";
            break;
    }
    worker.phase = phase;
    worker.message.clear();
    worker.bytes.clear();
}

bool TSupervisor::StartWorker(TWorker& worker) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        console_.Error(std::string("cannot start a server: ") + std::strerror(errno));
        return false;
    }
    const std::string suffix = WorkerFolder(worker.number);
    TServerStart start;
    start.program = self_;
    start.arguments = arguments_;
    const std::vector<std::string> own = {"--worker",
                                          std::to_string(worker.number),
                                          "--servers",
                                          std::to_string(servers_),
                                          "--keep-serving",
                                          "--server",
                                          serverPath_,
                                          "--winsock-dir",
                                          winsockDir_,
                                          "--maildir",
                                          maildir_,
                                          "--mail-host",
                                          address_,
                                          "--port",
                                          std::to_string(port_)};
    start.arguments.insert(start.arguments.end(), own.begin(), own.end());
    for (const auto& [option, folder] : folders_) {
        start.arguments.push_back(option);
        start.arguments.push_back(option == "--work-dir" || option == "--download-dir" ||
                                          option == "--spool-dir" || option == "--raw-dir"
                                      ? folder + suffix
                                      : folder);
    }
    start.inherit = {socket_.Fd(), pipe[1]};
    // The workers share the journal service (descriptor 5); without it each keeps a journal of its
    // own in the Maildir, so none waits for another's lock.
    const int journal = journal_ ? journal_->Connect() : -1;
    if (journal >= 0) {
        start.inherit.push_back(journal);
        start.arguments.insert(start.arguments.end(), {"--journal-socket", "5"});
    } else if (servers_ > 1) {
        start.arguments.insert(start.arguments.end(),
                               {"--journal-name", ".dvrecv-journal." + std::to_string(worker.number)});
    }
    if (password_ >= 0) {
        start.inherit.push_back(password_);
        start.arguments.insert(
            start.arguments.end(),
            {"--password-file", "/proc/self/fd/" + std::to_string(start.inherit.size() + 2)});
    }
    start.keepOutput = true;
    start.environment.emplace_back("XDG_RUNTIME_DIR", runtime_ + "/" + std::to_string(worker.number));
    std::string error;
    const bool started = worker.process.Start(start, error);
    ::close(pipe[1]);
    if (journal >= 0) ::close(journal);  // the service sees the worker's end when it ends
    if (!started) {
        ::close(pipe[0]);
        console_.Error(error);
        return false;
    }
    ::fcntl(pipe[0], F_SETFL, O_NONBLOCK);
    worker.events = pipe[0];
    worker.input.clear();
    Enter(worker, TPhase::Running);
    return true;
}

void TSupervisor::BeginStop() {
    if (stopping_) return;
    stopping_ = true;
    stopBegan_ = TClock::now();
    for (const auto& worker : workers_) {
        if (worker->phase == TPhase::Running) Enter(*worker, TPhase::Stopping);
        if (worker->phase == TPhase::Waiting) Enter(*worker, TPhase::Ended);
    }
}

// Waits for signals and events, starts the workers that are due and reaps those that ended, until
// every worker has ended.
void TSupervisor::Loop() {
    const auto allEnded = [this] {
        return std::all_of(workers_.begin(), workers_.end(),
                           [](const auto& worker) { return worker->phase == TPhase::Ended; });
    };
    while (!allEnded()) {
        for (const auto& worker : workers_)
            if (!stopping_ && worker->phase == TPhase::Waiting && worker->due <= TClock::now() &&
                !StartWorker(*worker)) {
                gaveUp_ = true;
                BeginStop();
            }
        if (stopping_ && TClock::now() - stopBegan_ > kStopLimit)
            for (const auto& worker : workers_)
                if (worker->phase == TPhase::Stopping) ::kill(worker->process.Pid(), SIGKILL);
        std::vector<pollfd> fds{{signals_, POLLIN, 0}};
        for (const auto& worker : workers_)
            if (worker->events >= 0) fds.push_back({worker->events, POLLIN, 0});
        ShowJournalNotes();
        console_.Flush();
        if (::poll(fds.data(), fds.size(), PollTimeout()) < 0 && errno != EINTR) break;
        for (signalfd_siginfo info{}; ::read(signals_, &info, sizeof info) == sizeof info;) {
            if (info.ssi_signo == SIGINT || info.ssi_signo == SIGTERM) {
                if (!stopping_) console_.Note("stopping");
                byRequest_ = true;
                BeginStop();
            }
        }
        for (const auto& worker : workers_) {
            if (worker->events >= 0) ReadEvents(*worker);
            Reap(*worker);
        }
        DrawStatus();
    }
}

int TSupervisor::PollTimeout() const {
    int timeout = kTickMs;
    for (const auto& worker : workers_)
        if (worker->phase == TPhase::Waiting) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(worker->due - TClock::now()).count();
            timeout = std::min<int>(timeout, static_cast<int>(std::max<long long>(left, 0)));
        }
    return timeout;
}

void TSupervisor::ReadEvents(TWorker& worker) {
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(worker.events, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) {  // the worker is gone; its end is reaped next
                ::close(worker.events);
                worker.events = -1;
            }
            return;
        }
        worker.input.append(buffer, static_cast<std::size_t>(n));
        std::string::size_type start = 0;
        for (std::string::size_type end; (end = worker.input.find('\n', start)) != std::string::npos;
             start = end + 1) {
            TWorkerEvent event;
            if (DecodeEvent(std::string_view(worker.input).substr(start, end - start), event))
                OnEvent(worker, event);
        }
        worker.input.erase(0, start);
        if (worker.input.size() > kMaxInput) worker.input.clear();
    }
}

void TSupervisor::OnEvent(TWorker& worker, const TWorkerEvent& event) {
    const auto field = [&event](std::size_t i) {
        return i < event.fields.size() ? event.fields[i] : std::string();
    };
    const std::string label = servers_ > 1 ? "server " + std::to_string(worker.number) + ": " : std::string();
    if (event.kind == "stored") {
        ++stored_;
        const std::uint64_t bytes = std::strtoull(field(0).c_str(), nullptr, 10);
        storedBytes_ += bytes;
        if (console_.Mode() == TConsole::TMode::Terminal)
            console_.Stored(stored_, bytes, 0, field(1), field(2), servers_ > 1 ? worker.number : 0);
        worker.state = "stored";
    } else if (event.kind == "refused") {
        ++refused_;
    } else if (event.kind == "status") {
        worker.message = field(0);
        worker.bytes = field(1);
        worker.state = field(2);
    } else if (event.kind == "note") {
        console_.Note(label + field(0));
    } else if (event.kind == "error") {
        console_.Error(label + field(0));
    }
}

// A worker that ended: in order after a stop, lost (by a signal) while serving, or given up.
void TSupervisor::Reap(TWorker& worker) {
    if (worker.phase != TPhase::Running && worker.phase != TPhase::Stopping) return;
    std::string how;
    if (!worker.process.Exited(how)) return;
    if (worker.events >= 0) ReadEvents(worker);  // what it said last
    if (worker.events >= 0) ::close(worker.events);
    worker.events = -1;
    const int code = worker.process.ExitCode();
    if (worker.phase == TPhase::Stopping) {
        if (code != kExitOk && code != kExitRefused) gaveUp_ = true;
        Enter(worker, TPhase::Ended);
        return;
    }
    if (code == kExitError || code == kExitUsage) {
        // It gave up (and said why) or could not begin: the run ends with it.
        gaveUp_ = true;
        Enter(worker, TPhase::Ended);
        BeginStop();
        return;
    }
    console_.Error("server " + std::to_string(worker.number) + " lost: its worker ended with " + how +
                   "; starting it again");
    Enter(worker, TPhase::Waiting);
}

// The status line of every server: "1 waiting | 2 #3 12.1 kB | ..." and the messages stored so far.
void TSupervisor::DrawStatus() {
    if (console_.Mode() != TConsole::TMode::Terminal) return;
    std::string line;
    if (workers_.size() <= kStatusPerServerUpTo) {
        for (const auto& worker : workers_) {
            if (!line.empty()) line += " | ";
            line += std::to_string(worker->number) + " ";
            const bool receiving = worker->state == "receiving" && !worker->message.empty();
            line += receiving ? "#" + worker->message + " " +
                                    HumanBytes(std::strtoull(worker->bytes.c_str(), nullptr, 10))
                              : StateWord(worker->state);
        }
    } else {
        std::vector<std::pair<std::string, int>> counts;
        for (const auto& worker : workers_) {
            const std::string word = StateWord(worker->state);
            auto at =
                std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == word; });
            if (at == counts.end())
                counts.emplace_back(word, 1);
            else
                ++at->second;
        }
        for (const auto& [word, count] : counts)
            line += (line.empty() ? "" : ", ") + std::to_string(count) + " " + word;
    }
    line += " || " + std::to_string(stored_) + " stored, " + HumanBytes(storedBytes_);
    console_.StatusLine(line);
}
