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
    if (::ioctl(1, TIOCGWINSZ, &size) == 0 && size.ws_col > 1) return size.ws_col - 1;
    return kDefaultWidth - 1;
}

std::string Digits(const std::string& text, std::size_t& pos) {
    std::size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 18) ++pos;
    return text.substr(start, pos - start);
}

}  // namespace

bool ParseMessageProgress(const std::string& text, int& number, long long& bytes) {
    if (text.compare(0, 5, "Mess ") != 0) return false;
    std::size_t pos = 5;
    const std::string n = Digits(text, pos);
    if (n.empty() || n.size() > 9 || text.compare(pos, 2, " (") != 0) return false;
    pos += 2;
    const std::string b = Digits(text, pos);
    if (b.empty() || text.compare(pos, std::string::npos, " Bytes)") != 0) return false;
    number = std::stoi(n);
    bytes = std::stoll(b);
    return true;
}

TConsole::TMode TConsole::ModeFor(TOutputMode output, bool stdoutIsTerminal) {
    if (output == TOutputMode::Quiet) return TMode::Quiet;
    if (output == TOutputMode::Verbose || !stdoutIsTerminal) return TMode::Lines;
    return TMode::Terminal;
}

void TConsole::Notice(const std::string& item, const std::string& text) {
    if (mode_ == TMode::Lines) {
        std::cout << item << ": " << text << '\n';
        return;
    }
    if (item == "Error") {
        Error(text);
        return;
    }
    if (mode_ == TMode::Quiet) return;
    if (item == "Warn") {
        Note("warning: " + text);
        return;
    }
    int number = 0;
    long long bytes = 0;
    if (ParseMessageProgress(text, number, bytes)) {
        message_ = number;
        messageBytes_ = bytes;
        state_ = "receiving";
        DrawStatus(false);
        return;
    }
    state_ = text;
    DrawStatus(false);
}

void TConsole::ScriptLine(const std::string& line) {
    if (mode_ == TMode::Lines) std::cout << line << '\n';
}

void TConsole::Stored(unsigned long number, std::uint64_t bytes, std::size_t streamBytes,
                      const std::string& subject, const std::string& file) {
    if (mode_ == TMode::Lines) {
        std::cout << "RecvMessage: " << streamBytes << " bytes -> " << file << '\n';
        return;
    }
    if (mode_ == TMode::Quiet) return;
    ClearStatus();
    std::cout << "#" << number << "  " << bytes << " bytes  " << (subject.empty() ? "(no subject)" : subject)
              << "  -> " << file << '\n';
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
        std::cout.flush();
        std::cerr << "dvrecv: " << text << std::endl;
        return;
    }
    ClearStatus();
    std::cout << text << '\n';
    DrawStatus(true);
}

void TConsole::Error(const std::string& text) {
    ClearStatus();
    std::cout.flush();
    std::cerr << "dvrecv: " << text << std::endl;
    if (mode_ == TMode::Terminal) DrawStatus(true);
}

void TConsole::Summary(unsigned long stored, unsigned long refused, std::uint64_t bytes) {
    if (mode_ == TMode::Quiet) return;
    ClearStatus();
    const std::string text = std::to_string(stored) + (stored == 1 ? " message" : " messages") + " stored, " +
                             std::to_string(refused) + " refused, " + std::to_string(bytes) + " bytes";
    if (mode_ == TMode::Lines)
        std::cout << "Summary: " << text << '\n';
    else
        std::cout << text << '\n';
    std::cout.flush();
}

void TConsole::Flush() {
    if (mode_ == TMode::Terminal) DrawStatus(false);
    std::cout.flush();
}

void TConsole::End() {
    ClearStatus();
    std::cout.flush();
}

void TConsole::ClearStatus() {
    if (!statusShown_) return;
    std::cout << "\r\033[K";
    statusShown_ = false;
}

void TConsole::DrawStatus(bool force) {
    if (mode_ != TMode::Terminal || service_ == 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - lastDraw_ < kRedrawPause) return;
    lastDraw_ = now;
    std::string line = "service " + std::to_string(service_) + " | message " + std::to_string(message_) +
                       " | " + std::to_string(messageBytes_) + " bytes | " + state_;
    const std::size_t width = StatusWidth();
    if (line.size() > width) line.resize(width);
    std::cout << "\r\033[K" << line;
    std::cout.flush();
    statusShown_ = true;
}
