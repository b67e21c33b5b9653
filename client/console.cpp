/*
 * Turns the client's events into text for a person or a script, in a form set by the mode given at
 * construction. Ordinary output is gathered in out_ and leaves through WriteOut, while error text
 * goes straight to standard error after the buffer is emptied, which keeps the two streams in
 * order. On a terminal, the notice and state calls update fields that DrawStatus formats into one
 * line. Permanent lines follow a fixed sequence: erase the status line, add the text, then draw
 * the status again.
 */
#include "client/console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace {

constexpr auto kRedrawPause = std::chrono::milliseconds(100);
constexpr std::size_t kDefaultWidth = 80;

// The status line is cut to the terminal's width, so that it never wraps and stays one line.
std::size_t StatusWidth() {
    winsize size{};
    // The call can succeed and still report 0 columns, so a width is used only above 1, which also
    // keeps the result at least 1. A terminal of 120 columns gives 119.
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
    // Eighteen digits always fit a long long. A 19th stays in the text, where the caller's check
    // of what follows the number rejects it.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 18)
        value = value * 10 + (text[pos++] - '0');
    digits = pos - start;
    return value;
}

}  // namespace

bool ParseMessageProgress(std::string_view text, int& number, long long& bytes) {
    if (!text.starts_with("Mess ")) return false;
    std::size_t pos = 5;
    std::size_t digits = 0;
    const long long n = Digits(text, pos, digits);
    // Nine digits at most keep the later cast to int in range.
    if (digits == 0 || digits > 9 || text.substr(pos, 2) != " (") return false;
    pos += 2;
    const long long b = Digits(text, pos, digits);
    // Comparing the whole remainder also refuses trailing characters. The outputs are written only
    // after this last check, so a failed parse leaves them unchanged.
    if (digits == 0 || text.substr(pos) != " Bytes)") return false;
    number = static_cast<int>(n);
    bytes = b;
    return true;
}

TConsole::TMode TConsole::ModeFor(TOutputMode output, bool stdoutIsTerminal) {
    if (output == TOutputMode::Quiet) return TMode::Quiet;
    if (output == TOutputMode::Verbose || !stdoutIsTerminal) return TMode::Lines;
    return TMode::Terminal;
}

// The buffer is made once at its full size, so gathering a line never grows it.
TConsole::TConsole(TMode mode) : mode_(mode) {
    out_.reserve(kOutputBuffer + 1024);
}

TConsole::~TConsole() {
    WriteOut();
}

void TConsole::Put(std::initializer_list<std::string_view> pieces) {
    for (const std::string_view piece : pieces) out_.append(piece);
    // Checked after the whole call's pieces are in, so one call's text is never split between two
    // writes.
    if (out_.size() >= kOutputBuffer) WriteOut();
}

void TConsole::WriteOut() {
    if (!out_.empty()) std::cout.write(out_.data(), static_cast<std::streamsize>(out_.size()));
    out_.clear();
    std::cout.flush();
}

void TConsole::Notice(std::string_view item, std::string_view text) {
    // Tested before the item is looked at: in this mode even an "Error" notice is a line on
    // standard output.
    if (mode_ == TMode::Lines) {
        Put({item, ": ", text, "\n"});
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
    int number = 0;
    long long bytes = 0;
    if (ParseMessageProgress(text, number, bytes)) {
        message_ = number;
        messageBytes_ = bytes;
        if (state_ != "receiving") state_ = "receiving";
    } else {
        state_ = text;
    }
    // Not forced, as progress can come quickly; a skipped draw loses nothing, because the fields
    // keep the newest values for the next one.
    DrawStatus(false);
}

void TConsole::ScriptLine(const std::string& line) {
    if (mode_ == TMode::Lines) Put({line, "\n"});
}

void TConsole::Stored(unsigned long number, std::uint64_t bytes, std::size_t streamBytes,
                      const std::string& subject, const std::string& file) {
    if (mode_ == TMode::Lines) {
        Put({"RecvMessage: ", std::to_string(streamBytes), " bytes -> ", file, "\n"});
        return;
    }
    if (mode_ == TMode::Quiet) return;
    ClearStatus();
    Put({"#", std::to_string(number), "  ", std::to_string(bytes), " bytes  ",
         subject.empty() ? std::string_view("(no subject)") : std::string_view(subject), "  -> ", file,
         "\n"});
    state_ = "stored";
    DrawStatus(true);
}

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
    if (mode_ == TMode::Lines) {
        // Empties the buffer first, so earlier lines come out before this note.
        WriteOut();
        std::cerr << "dvrecv: " << text << std::endl;
        return;
    }
    ClearStatus();
    Put({text, "\n"});
    DrawStatus(true);
}

void TConsole::Error(const std::string& text) {
    ClearStatus();
    // ClearStatus only buffers the erase sequence; it must reach the terminal before the error
    // text does.
    WriteOut();
    std::cerr << "dvrecv: " << text << std::endl;
    if (mode_ == TMode::Terminal) DrawStatus(true);
}

void TConsole::Summary(unsigned long stored, unsigned long refused, std::uint64_t bytes) {
    if (mode_ == TMode::Quiet) return;
    ClearStatus();
    const std::string text = std::to_string(stored) + (stored == 1 ? " message" : " messages") + " stored, " +
                             std::to_string(refused) + " refused, " + std::to_string(bytes) + " bytes";
    Put({mode_ == TMode::Lines ? "Summary: " : "", text, "\n"});
    WriteOut();
}

void TConsole::Flush() {
    // Shows values the redraw pause held back, if it has passed by now. DrawStatus may return
    // without writing, so WriteOut still follows.
    if (mode_ == TMode::Terminal) DrawStatus(false);
    WriteOut();
}

void TConsole::End() {
    ClearStatus();
    WriteOut();
}

void TConsole::ClearStatus() {
    if (!statusShown_) return;
    // Carriage return, then erase to the end of the line.
    Put({"\r\033[K"});
    statusShown_ = false;
}

void TConsole::DrawStatus(bool force) {
    // No status appears until NewService has given a nonzero service.
    if (mode_ != TMode::Terminal || service_ == 0) return;
    const auto now = std::chrono::steady_clock::now();
    // After a draw at 0 ms, an unforced one at 60 ms is skipped and one at 100 ms goes ahead.
    if (!force && now - lastDraw_ < kRedrawPause) return;
    lastDraw_ = now;
    std::string line = "service " + std::to_string(service_) + " | message " + std::to_string(message_) +
                       " | " + std::to_string(messageBytes_) + " bytes | " + state_;
    const std::size_t width = StatusWidth();
    // Cuts from the end, so the state text is lost before the counts.
    if (line.size() > width) line.resize(width);
    Put({"\r\033[K", line});
    WriteOut();
    statusShown_ = true;
}
