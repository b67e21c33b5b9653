// Event sources of a task beside its posted-message queue: file descriptors (the DDE sockets, the
// inbox for messages posted by other tasks) that message retrieval services. The task looks at them
// with one poll, or, when an epoll set of a source's owner is registered as the task's event set, with
// one epoll_wait on that set, which holds the other sources too.
//
// PeekMessage and GetMessage call ServiceTaskSources on every call, before they look at the posted
// queue, so a source is never starved by a stream of posted messages. Handlers run on the task's one
// thread, from inside message retrieval; they may post messages, run callbacks and pump messages
// themselves (a nested PeekMessage services the sources again, so a handler must be re-entrant for
// its own descriptor: it reads what is there, keeps partial input, and returns).
#pragma once

#include <sys/epoll.h>

#include <chrono>

#include "platform/paced_spin.h"

namespace platform {

using SourceHandler = void (*)(int fd, void* context);

// Registers a readable-event handler for fd (POLLIN, POLLHUP and POLLERR all call it). False when fd
// is negative or already registered.
bool AddTaskSource(int fd, SourceHandler handler, void* context);
// Forgets fd; safe from inside a handler (also the handler of fd itself).
void RemoveTaskSource(int fd);

// An epoll set that a source's owner keeps (the DDE library's, over its sockets), registered as the
// task's event set: while it is registered and not paused, the task waits with one epoll_wait on it
// instead of a poll followed by the owner's own epoll_wait. The task's other sources that are not
// paused are members of the set meanwhile (their tokens have kTaskSourceTokenTag in the top byte, which
// the owner's tokens never have), and the events of the owner's descriptors are handed to handler
// (a copy, valid for the call), once per look that found any. The handler may pump and service the
// sources again as any handler may; an event it gets may be stale by then (a nested look took it), so
// it reads without blocking. One event set per task: false when one is registered already, fd is
// negative or registered as a source. RemoveTaskSource(fd) forgets it; the owner closes fd after.
using EventSetHandler = void (*)(const epoll_event* events, int count, void* context);
inline constexpr unsigned long long kTaskSourceTokenTag = 0xFFull << 56;
bool AddTaskEventSet(int fd, EventSetHandler handler, void* context);
// A paused source stays registered but is not waited on nor serviced (flow control: its owner
// cannot take more input now). Unknown descriptors are ignored.
void SetTaskSourcePaused(int fd, bool paused);
// Waits up to timeoutMs (0: do not wait; -1: without limit) for a source to become ready or for a
// message to be posted to this task, then runs the handlers of every ready source once. Returns true
// when a handler ran. A call with timeoutMs 0 within kCarriedLook of the last look at the sources takes
// that look instead of polling again: the readiness a WaitForDescriptorOrTask found (its handlers run
// now, once), or nothing, when that look's poll found no source ready or the handlers of the ready
// ones ran and none of them serviced the sources again. Input that came in since is found by the
// next look: a call with a time-out, a look older than kCarriedLook, or one after a message was posted
// to the task (WakeTask) or taken from its queue (ForgetTaskLook).
bool ServiceTaskSources(int timeoutMs);
// ServiceTaskSources(0) that always polls: for a task that looks again and again for an answer.
bool LookAtTaskSources();
// The next ServiceTaskSources(0) polls again (message retrieval took a posted message, whose
// dispatch may be what a source's input waits for).
void ForgetTaskLook();

// What WaitForDescriptorOrTask found; both may be true, neither after the time-out.
struct TTaskWait {
    bool descriptorReady = false;  // fd is ready for its events (or has an error or hang-up to report)
    bool taskInput = false;        // a source is ready or a message waits: the task should retrieve
    int error = 0;                 // -errno when the wait itself failed
};
// One wait for a descriptor of the caller's and for the task's own input together, for a caller that
// blocks on fd and lets the task retrieve its messages when they come (the WinSock blocking hook):
// up to timeoutMs (0: a look) for fd to be ready for events (POLLIN or POLLOUT), a source to be
// ready, or postedInput (messages waiting in the queue) or a message posted since the last retrieval.
// It runs the preparers, but no handler. Task input is reported once until the task next services
// its sources: a caller whose retrieval takes nothing then waits for fd alone, instead of being woken
// again and again by the same input. A signal that interrupts the wait counts as a time-out.
TTaskWait WaitForDescriptorOrTask(int fd, short events, bool postedInput, int timeoutMs);
// How long a look at the sources stands in for the next retrievals' looks.
inline constexpr std::chrono::microseconds kCarriedLook{1000};
// Looks at the sources (LookAtTaskSources) again and again, for up to spin: true as soon as a handler
// ran, false when none did within spin. It does not spin at all (false at once) on a machine with one
// processor (where a partner cannot answer while this task looks) or while the task's TSpinPace sits
// out waits. A partner on the same machine usually answers within microseconds, so looking for a
// moment before sleeping saves this task's wake-up on a round trip.
bool SpinTaskSources(std::chrono::microseconds spin);
// True when the machine has more than one processor, so that a short spin can see a partner's answer.
bool SpinIsWorthwhile();
// Wakes a ServiceTaskSources that waits (called by PostMessage of this task).
void WakeTask();

using PollPreparer = void (*)();
// Registers work that ServiceTaskSources does first on every call, before it polls and so before the
// task can sleep: the DDE library writes the frames it queued meanwhile. A preparer must not pump
// messages nor service the sources itself. Preparers stay registered for the life of the task.
void AddPollPreparer(PollPreparer prepare);
// Registers work done only before the task may sleep (a wait with a time-out other than 0), after the
// preparers: output kept in a buffer meanwhile (the screen's lines) goes out. Same rules as above.
void AddSleepPreparer(PollPreparer prepare);

}  // namespace platform

// The wait that winsock.dll finds in the program it is loaded into (by name, with dlsym: the library
// links no part of the platform, and a program not on the platform lacks it): one wait for a blocking
// call's socket fd (POLLOUT when forWriting, else POLLIN) and for the task's input, as
// platform::WaitForDescriptorOrTask, with the messages waiting in the queue as postedInput.
// Returns kTaskWaitDescriptor and kTaskWaitInput ORed, 0 after timeoutMs, or -errno.
extern "C" int DorvaneWaitForSocketOrTask(int fd, int forWriting, int timeoutMs);
inline constexpr const char* kTaskWaitSymbol = "DorvaneWaitForSocketOrTask";
inline constexpr int kTaskWaitDescriptor = 1;
inline constexpr int kTaskWaitInput = 2;
using PFN_TaskWait = int (*)(int fd, int forWriting, int timeoutMs);
