// A program of the inherited-socket tests that uses winsock.dll as the server does, in the process
// that inherited the listening socket:
//   inherited_acceptor serve ADDRESS PORT SERVICES
//     runs SERVICES services one after the other, each as the server's: socket, SO_REUSEADDR, bind to
//     ADDRESS:PORT, getsockname, listen with a backlog of 1, accept, closesocket of the listening
//     socket, then reads one line from the connection, answers "250 served\r\n" and closes it;
//   inherited_acceptor bind ADDRESS PORT
//     binds stream sockets to ADDRESS:PORT (two at once, then one after the first is closed) and says
//     how each bind went.
// It writes one line per step to standard output ("service 1 port 25", "listening 1", "done 3",
// "bind 0 10048 0") and ends with status 0, or with "FAIL <step> <WinSock error>" and status 1.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/winsock/winsock_api.h"

namespace {

wstest::TWinSockApi ws;

int Fail(const char* step) {
    std::printf("FAIL %s %d\n", step, ws.WSAGetLastError());
    return 1;
}

// Reads up to a line feed; false when the connection ends or fails first.
bool ReadLine(SOCKET s) {
    char c = 0;
    while (c != '\n') {
        if (ws.recv(s, &c, 1, 0) != 1) return false;
    }
    return true;
}

int Serve(const sockaddr_in& address, int services) {
    for (int i = 1; i <= services; ++i) {
        const SOCKET listener = ws.socket(AF_INET, SOCK_STREAM, 0);
        if (listener == INVALID_SOCKET) return Fail("socket");
        const short reuse = 1;
        if (ws.setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse), 2) != 0)
            return Fail("setsockopt");
        if (ws.bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            return Fail("bind");
        sockaddr_in local{};
        int localLength = sizeof local;
        if (ws.getsockname(listener, reinterpret_cast<sockaddr*>(&local), &localLength) != 0)
            return Fail("getsockname");
        std::printf("service %d port %d\n", i, ws.htons(local.sin_port));
        if (ws.listen(listener, 1) != 0) return Fail("listen");
        DWORD blocking = 0;
        if (ws.ioctlsocket(listener, FIONBIO, &blocking) != 0) return Fail("ioctlsocket");
        std::printf("listening %d\n", i);
        std::fflush(stdout);
        sockaddr_in peer{};
        int peerLength = sizeof peer;
        const SOCKET conn = ws.accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength);
        if (conn == INVALID_SOCKET) return Fail("accept");
        if (ws.closesocket(listener) != 0) return Fail("closesocket");
        if (!ReadLine(conn)) return Fail("recv");
        if (ws.send(conn, "250 served\r\n", 12, 0) != 12) return Fail("send");
        if (ws.closesocket(conn) != 0) return Fail("closesocket");
    }
    std::printf("done %d\n", services);
    return 0;
}

// Binds a first socket, a second one while the first holds the address, and a third once the first
// is closed; "bind R1 R2 R3" with 0 or the WinSock error of each.
int BindOnly(const sockaddr_in& address) {
    auto bindOne = [&](SOCKET s) {
        return ws.bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0
                   ? 0
                   : ws.WSAGetLastError();
    };
    const SOCKET first = ws.socket(AF_INET, SOCK_STREAM, 0);
    const SOCKET second = ws.socket(AF_INET, SOCK_STREAM, 0);
    const SOCKET third = ws.socket(AF_INET, SOCK_STREAM, 0);
    if (first == INVALID_SOCKET || second == INVALID_SOCKET || third == INVALID_SOCKET) return Fail("socket");
    const int r1 = bindOne(first);
    const int r2 = bindOne(second);
    if (ws.closesocket(first) != 0) return Fail("closesocket");
    const int r3 = bindOne(third);
    std::printf("bind %d %d %d\n", r1, r2, r3);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (!((mode == "serve" && argc == 5) || (mode == "bind" && argc == 4))) {
        std::fprintf(stderr, "usage: inherited_acceptor serve ADDRESS PORT SERVICES | bind ADDRESS PORT\n");
        return 2;
    }
    std::string missing;
    if (!ws.Load(WINSOCK_DLL, missing)) {
        std::printf("FAIL load %s\n", missing.c_str());
        return 1;
    }
    WSADATA data;
    if (ws.WSAStartup(0x0101, &data) != 0) {
        std::printf("FAIL WSAStartup %s\n", data.szSystemStatus);
        return 1;
    }
    const sockaddr_in address = wstest::Address(ws, argv[2], std::atoi(argv[3]));
    const int status = mode == "serve" ? Serve(address, std::atoi(argv[4])) : BindOnly(address);
    ws.WSACleanup();
    ws.Unload();  // before the platform's own state goes at exit
    return status;
}
