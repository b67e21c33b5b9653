// For tests and fuzz targets that play the SMTP peer in-process: a ScriptedPeer puts recv and send of
// the WinSock table (net/winsock_dll.h) on a script, so the socket channel, the session and the
// reception run as on a connection, without a socket and in microseconds.
//
// The peer's bytes are a list of packets: each recv takes the next packet (as much of it as recv asks
// for; the rest comes with the next recv), and once every packet has been taken the peer has closed
// the connection (recv gives 0). Every byte the server sends is recorded and taken whole.
//
// Ownership: one ScriptedPeer at a time. While it lives it owns the channel's state: the receive
// buffer (its own), CurrentSocket and the buffer counters; its destructor puts the table back on its
// fallbacks and leaves the channel as the layer has it while it is down.
//
// Pumping: nothing here pumps; the channel pumps after each scripted receive or send as it always does.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "net/socket_channel.h"
#include "net/winsock_dll.h"

namespace net::testing {

class ScriptedPeer {
  public:
    ScriptedPeer() {
        current_ = this;
        buffer_.assign(kReceiveBufferSize, '\0');
        ReceiveBuffer = buffer_.data();
        BufferCount = 0;
        BufferPos = 0;
        CurrentSocket = kSocket;
        TWinSockDLL::recv = &Recv;
        TWinSockDLL::send = &Send;
    }
    ~ScriptedPeer() {
        TWinSockDLL::ResetTable();
        ReceiveBuffer = nullptr;
        BufferCount = 0;
        BufferPos = 0;
        CurrentSocket = INVALID_SOCKET;
        current_ = nullptr;
    }
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    // Queues packets behind the ones not yet taken.
    void Packets(const std::vector<std::string>& packets) {
        for (const std::string& packet : packets) packets_.push_back(packet);
    }
    void Packet(std::string packet) { packets_.push_back(std::move(packet)); }
    // Forgets what has not been taken, what was sent and the counts, and empties the channel's buffer.
    void Reset() {
        packets_.clear();
        front_ = 0;
        sent_.clear();
        receives_ = 0;
        BufferCount = 0;
        BufferPos = 0;
    }

    // Every byte the server sent, in order.
    const std::string& Sent() const { return sent_; }
    void ClearSent() { sent_.clear(); }
    // The sent bytes as replies: each up to a CR LF, without it; bytes after the last CR LF are left out.
    std::vector<std::string> Replies() const {
        std::vector<std::string> lines;
        std::size_t start = 0;
        for (std::size_t end; (end = sent_.find("\r\n", start)) != std::string::npos; start = end + 2)
            lines.push_back(sent_.substr(start, end - start));
        return lines;
    }
    // The receives the server made, the one that found the connection closed included.
    int Receives() const { return receives_; }
    // True when every packet has been taken by a receive.
    bool Drained() const { return packets_.empty(); }

  private:
    static constexpr SOCKET kSocket = 7;

    static int Recv(SOCKET, char* buffer, int len, int) {
        ScriptedPeer& peer = *current_;
        ++peer.receives_;
        if (peer.packets_.empty() || len <= 0) return 0;
        const std::string& packet = peer.packets_.front();
        const std::size_t n = std::min(packet.size() - peer.front_, static_cast<std::size_t>(len));
        std::memcpy(buffer, packet.data() + peer.front_, n);
        peer.front_ += n;
        if (peer.front_ == packet.size()) {
            peer.packets_.pop_front();
            peer.front_ = 0;
        }
        // An empty packet would read as the end of the connection: it is one more receive instead.
        return n == 0 ? Recv(kSocket, buffer, len, 0) : static_cast<int>(n);
    }
    static int Send(SOCKET, const char* buffer, int len, int) {
        current_->sent_.append(buffer, static_cast<std::size_t>(len));
        return len;
    }

    static inline ScriptedPeer* current_ = nullptr;
    std::vector<char> buffer_;
    std::deque<std::string> packets_;
    std::size_t front_ = 0;  // bytes of the front packet already taken
    std::string sent_;
    int receives_ = 0;
};

}  // namespace net::testing
