// The POSIX half of winsock_bench: the sending side of every transfer and the plain POSIX receiver
// that the library is measured against. No POSIX types in the interface, so that the library's half
// can include winsock/winsock.h.
#pragma once

#include <cstdint>

namespace wsbench {

// Keeps the receiving (calling) thread and the sender on two fixed CPUs, the same for every
// transfer, so that the comparison does not depend on where the scheduler puts them.
void PinThreads();

// Starts a thread that connects to 127.0.0.1:port and sends bytes bytes, then closes.
void StartSender(int port, std::uint64_t bytes);
// Waits for the sender thread.
void JoinSender();

// Listens on 127.0.0.1, receives a transfer of bytes bytes with blocking recv of blockSize bytes
// and returns the seconds from accept to the end of the stream (negative on failure).
double PosixReceive(std::uint64_t bytes, int blockSize);

double Seconds();

}  // namespace wsbench
