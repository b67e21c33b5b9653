/*
 * Shows what dvrecv does, in the form its mode asks for: plain lines, a log, errors only, or a
 * status line redrawn in place on a terminal. Text for standard output and events for a supervisor
 * gather in two buffers that WriteOut empties together, so many small lines cost few writes.
 * Permanent output first clears the status line and then has it drawn again. In a worker, a pipe
 * descriptor set by Relay carries the events, and when relaying, notes, errors and status go there
 * instead of to the screen.
 */
#include "client/console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

#include "client/worker_events.h"

namespace {

// The shortest time between two unforced redraws, so at most about ten a second however fast
// progress comes in.
constexpr auto kRedrawPause = std::chrono::milliseconds(100);
constexpr std::size_t kDefaultWidth = 80;

// The status line is cut to the terminal's width, so that it never wraps and stays one line.
std::size_t StatusWidth() {
    // One column stays free: 120 columns allow 119 characters. If standard output is no terminal
    // or reports no usable width, 79 is used.
    winsize size{};
    if (::ioctl(1, TIOCGWINSZ, &size) == 0 && size.ws_col > 1) return size.ws_col - 1;
    return kDefaultWidth - 1;
}

// Output is written out once this much is gathered.
constexpr std::size_t kOutputBuffer = 64 * 1024;

// The value of the decimal digits at text[pos], at most 18 of them (their count in digits); pos moves
// past them.
long long Digits(std::string_view text, std::size_t& pos, std::size_t& digits) {
    const std::size_t start = pos;
    long long value = 0;
    // Eighteen digits stay below the limit of long long, so the sum cannot overflow. Further
    // digits are left at pos, where the caller's check of the following text refuses them.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 18)
        value = value * 10 + (text[pos++] - '0');
    digits = pos - start;
    return value;
}

// One line "dvrecv: TEXT" in one write, so the lines of several workers never mix.
void ToStandardError(const std::string& text) {
    const std::string line = "dvrecv: " + text + "\n";
    std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
    std::cerr.flush();
}

}  // namespace

// Uses decimal units with one decimal place: 999 gives "999 bytes" and 1500 gives "1.5 kB".
std::string HumanBytes(std::uint64_t bytes) {
    if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    const char* const units[] = {"kB", "MB", "GB", "TB", "PB"};
    double value = static_cast<double>(bytes) / 1000;
    std::size_t unit = 0;
    // The limit is 999.95 and not 1000 because of rounding: 999960 bytes are 999.96 kB, which
    // would print as "1000.0 kB", but the step to the next unit gives "1.0 MB". The last unit
    // takes whatever is left.
    while (value >= 999.95 && unit + 1 < std::size(units)) {
        value /= 1000;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

// Reads exactly the form "Mess 12 (3400 Bytes)", here giving 12 and 3400. Any difference, even
// trailing text, returns false and leaves number and bytes untouched.
bool ParseMessageProgress(std::string_view text, int& number, long long& bytes) {
    if (!text.starts_with("Mess ")) return false;
    std::size_t pos = 5;
    std::size_t digits = 0;
    const long long n = Digits(text, pos, digits);
    // Nine digits fit an int, which makes the cast below exact.
    if (digits == 0 || digits > 9 || text.substr(pos, 2) != " (") return false;
    pos += 2;
    const long long b = Digits(text, pos, digits);
    if (digits == 0 || text.substr(pos) != " Bytes)") return false;
    number = static_cast<int>(n);
    bytes = b;
    return true;
}

// An explicit choice of the user goes before the kind of output, so --verbose gives lines on a
// terminal too.
TConsole::TMode TConsole::ModeFor(TOutputMode output, bool stdoutIsTerminal) {
    if (output == TOutputMode::Quiet) return TMode::Quiet;
    if (output == TOutputMode::Verbose) return TMode::Lines;
    return stdoutIsTerminal ? TMode::Terminal : TMode::Log;
}

// The buffer is made once at its full size, so gathering a line never grows it.
TConsole::TConsole(TMode mode) : mode_(mode) {
    out_.reserve(kOutputBuffer + 1024);
}

TConsole::~TConsole() {
    // Whatever is still gathered would otherwise be lost with the buffers.
    WriteOut();
}

void TConsole::NoteGathering() {
    // Has to run before anything is appended: the clock starts only when both buffers are empty,
    // so the time is that of the oldest waiting text.
    if (out_.empty() && events_.empty()) gatheredSince_ = std::chrono::steady_clock::now();
}

// True while the oldest gathered text is younger than kHold; false when nothing is waiting.
bool TConsole::Holding() const {
    if (out_.empty() && events_.empty()) return false;
    return std::chrono::steady_clock::now() - gatheredSince_ < kHold;
}

void TConsole::Put(std::initializer_list<std::string_view> pieces) {
    NoteGathering();
    for (const std::string_view piece : pieces) out_.append(piece);
    if (out_.size() >= kOutputBuffer) WriteOut();
}

void TConsole::Relay(int eventFd, const std::string& label) {
    // From here on a descriptor of 0 or more marks this console as one that sends events.
    eventFd_ = eventFd;
    label_ = label;
}

void TConsole::SendEvent(const std::string& line) {
    NoteGathering();
    events_ += line;
    if (events_.size() >= kOutputBuffer) WriteOut();
}

void TConsole::WriteOut() {
    // The supervisor reads every worker's pipe; a write that finds it full waits for it.
    for (std::size_t done = 0; done < events_.size();) {
        // A pipe may take only part of the data, so done moves on by what was written, and an
        // interrupted call is repeated.
        const ssize_t n = ::write(eventFd_, events_.data() + done, events_.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the supervisor is gone: this worker ends with it
        done += static_cast<std::size_t>(n);
    }
    // Cleared even if the write failed, so undeliverable events do not pile up.
    events_.clear();
    if (!out_.empty()) std::cout.write(out_.data(), static_cast<std::streamsize>(out_.size()));
    out_.clear();
    std::cout.flush();
}

// The order of the tests sets the rules: Lines prints every notice as it is, errors pass in all
// modes, warnings in all but Quiet, and the rest only feeds the status line.
void TConsole::Notice(std::string_view item, std::string_view text) {
    if (mode_ == TMode::Lines) {
        Put({label_, item, ": ", text, "\n"});
        return;
    }
    if (item == "Error") {
        Error(std::string(text));
        return;
    }
    if (mode_ == TMode::Quiet) return;
    if (item == "Warn") {
        Note(std::string("warning: ").append(text));
        return;
    }
    if (mode_ == TMode::Log) return;
    int number = 0;
    long long bytes = 0;
    if (ParseMessageProgress(text, number, bytes)) {
        message_ = number;
        messageBytes_ = bytes;
        if (state_ != "receiving") state_ = "receiving";
    } else {
        state_ = text;
    }
    // Not forced, since progress notices come quickly; a skipped redraw loses nothing, because the
    // fields keep the newest values.
    DrawStatus(false);
}

bool TConsole::LineMode() const {
    return mode_ == TMode::Lines || mode_ == TMode::Log;
}

void TConsole::ScriptLine(const std::string& line) {
    if (LineMode()) Put({label_, line, "\n"});
}

void TConsole::Stored(unsigned long number, std::uint64_t bytes, std::size_t streamBytes,
                      const std::string& subject, const std::string& file, int server) {
    // The event is sent before the mode is looked at, so the supervisor learns of the message even
    // when this process prints nothing.
    if (eventFd_ >= 0) SendEvent(EncodeEvent("stored", {std::to_string(bytes), subject, file}));
    if (Relaying()) {
        state_ = "stored";
        DrawStatus(true);
        return;
    }
    if (LineMode()) {
        Put({label_, "RecvMessage: ", std::to_string(streamBytes), " bytes -> ", file, "\n"});
        return;
    }
    if (mode_ == TMode::Quiet) return;
    // The status line has no newline of its own, so it must be erased or the message line would
    // run into it.
    ClearStatus();
    const std::string by = server > 0 ? "  server " + std::to_string(server) : std::string();
    Put({"#", std::to_string(number), by, "  ", HumanBytes(bytes), "  ",
         subject.empty() ? std::string_view("(no subject)") : std::string_view(subject), "  -> ", file,
         "\n"});
    state_ = "stored";
    DrawStatus(true);
}

void TConsole::Refused() {
    if (eventFd_ >= 0) SendEvent(EncodeEvent("refused", {}));
}

void TConsole::StatusLine(const std::string& line) {
    wholeLine_ = line;
    if (mode_ == TMode::Terminal) DrawStatus(false);
}

// A service number other than 0 also lets DrawStatus begin drawing.
void TConsole::NewService(unsigned long service) {
    service_ = service;
    message_ = 0;
    messageBytes_ = 0;
}

void TConsole::State(const std::string& text) {
    state_ = text;
    if (mode_ == TMode::Terminal) DrawStatus(true);
}

void TConsole::Note(const std::string& text) {
    if (mode_ == TMode::Quiet) return;
    if (Relaying()) {
        SendEvent(EncodeEvent("note", {text}));
        return;
    }
    if (LineMode()) {
        // Standard output is gathered and standard error is not; writing out first keeps earlier
        // lines ahead of this one.
        WriteOut();
        ToStandardError(label_ + text);
        return;
    }
    ClearStatus();
    Put({text, "\n"});
    DrawStatus(true);
}

// Has no test for Quiet, since errors are shown in every mode, and it writes at once rather than
// waiting for the buffer to fill.
void TConsole::Error(const std::string& text) {
    if (Relaying()) {
        SendEvent(EncodeEvent("error", {text}));
        WriteOut();
        return;
    }
    ClearStatus();
    WriteOut();
    ToStandardError(label_ + text);
    if (mode_ == TMode::Terminal) DrawStatus(true);
}

void TConsole::Summary(unsigned long stored, unsigned long refused, std::uint64_t bytes) {
    // A console with an event descriptor prints no totals of its own.
    if (mode_ == TMode::Quiet || eventFd_ >= 0) return;
    ClearStatus();
    const std::string size = LineMode() ? std::to_string(bytes) + " bytes" : HumanBytes(bytes);
    const std::string text = std::to_string(stored) + (stored == 1 ? " message" : " messages") + " stored, " +
                             std::to_string(refused) + " refused, " + size;
    Put({LineMode() ? "Summary: " : "", text, "\n"});
    WriteOut();
}

void TConsole::Flush() {
    // Gives a redraw that was skipped for coming too soon another chance to appear.
    if (mode_ == TMode::Terminal) DrawStatus(false);
    WriteOut();
}

void TConsole::End() {
    ClearStatus();
    WriteOut();
}

void TConsole::ClearStatus() {
    if (!statusShown_) return;
    // The carriage return goes to the first column, and the escape sequence erases from there to
    // the end of the line.
    Put({"\r\033[K"});
    statusShown_ = false;
}

void TConsole::DrawStatus(bool force) {
    // Nothing is drawn until a service has begun or a whole line was set by StatusLine.
    if (mode_ != TMode::Terminal || (service_ == 0 && wholeLine_.empty())) return;
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - lastDraw_ < kRedrawPause) return;
    lastDraw_ = now;
    if (Relaying()) {
        SendEvent(EncodeEvent("status", {std::to_string(message_), std::to_string(messageBytes_), state_}));
        return;
    }
    // A line set by StatusLine replaces the one composed from the service, message, size and
    // state.
    std::string line = !wholeLine_.empty()
                           ? wholeLine_
                           : "service " + std::to_string(service_) + " | message " +
                                 std::to_string(message_) + " | " +
                                 HumanBytes(static_cast<std::uint64_t>(messageBytes_)) + " | " + state_;
    const std::size_t width = StatusWidth();
    if (line.size() > width) line.resize(width);
    Put({"\r\033[K", line});
    WriteOut();
    statusShown_ = true;
}
