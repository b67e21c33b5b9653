// The port map of the library: a user's setting that moves TCP/UDP ports, so that a program which
// binds a privileged port (the SMTP server binds port 25) can run without privileges. Read from the
// environment variable DORVANE_WINSOCK_PORTMAP, a comma-separated list of "from=to" pairs of decimal
// port numbers, e.g. "25=2525,110=1110". bind and connect use the "to" port where the program asks
// for a "from" port; getsockname, getpeername and accept show the program its "from" port again.
// Without the setting no port moves.
//
// A plain value; Parse reports a bad setting instead of guessing at it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace wsock {

class TPortMap {
  public:
    static constexpr const char* kVariable = "DORVANE_WINSOCK_PORTMAP";
    static constexpr std::size_t kMaxEntries = 64;
    static constexpr std::size_t kMaxTextLength = 1024;

    // Replaces the map with the one the text describes (null or empty: no mapping). False, with the
    // map empty and error saying what is wrong, when the text is not a valid setting: a pair that is
    // not "from=to", a port outside 1..65535, a port on the same side of two pairs, too many pairs.
    // The error names the first bad pair: "bad pair '25=x' in DORVANE_WINSOCK_PORTMAP: ..." (a
    // pair longer than 32 characters is cut, with "..."); a text too long as a whole says so.
    bool Parse(const char* text, std::string& error);
    // Parse of the environment variable.
    bool ParseEnvironment(std::string& error);

    // Host byte order in and out.
    std::uint16_t ToSystem(std::uint16_t applicationPort) const;
    std::uint16_t ToApplication(std::uint16_t systemPort) const;

    bool Empty() const { return entries_.empty(); }
    // "25=2525,110=1110": the map as it is in force.
    std::string Text() const;

  private:
    struct Entry {
        std::uint16_t from;
        std::uint16_t to;
    };
    std::vector<Entry> entries_;
};

}  // namespace wsock
