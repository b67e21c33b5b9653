// The idle time-out of the library: how long a blocking recv, send or connect may wait without any
// progress before it fails with WSAETIMEDOUT, so that a peer that goes silent (or stops reading) cannot
// hold a single-threaded program for ever. A user's setting, read from the environment variable
// DORVANE_WINSOCK_IDLE_TIMEOUT: a whole number of seconds, 0 for no time-out, at most kMaxSeconds;
// without it (or with an empty value) the time-out is kDefaultSeconds. Waiting in accept for a peer to
// come is not idle and has no time-out.
//
// A plain value; Parse reports a bad setting instead of guessing at it.
#pragma once

#include <string>

namespace wsock {

class TIdleTimeout {
  public:
    static constexpr const char* kVariable = "DORVANE_WINSOCK_IDLE_TIMEOUT";
    static constexpr int kDefaultSeconds = 300;
    static constexpr int kMaxSeconds = 86400;

    // Replaces the time-out with the one the text gives (null, empty or spaces: the default). False,
    // with the default in force and error saying what is wrong, when the text is not a whole number of
    // seconds from 0 to kMaxSeconds.
    bool Parse(const char* text, std::string& error);
    // Parse of the environment variable.
    bool ParseEnvironment(std::string& error);

    // 0 when calls never time out.
    int Seconds() const { return seconds_; }
    long long Milliseconds() const { return seconds_ * 1000LL; }

  private:
    int seconds_ = kDefaultSeconds;
};

}  // namespace wsock
