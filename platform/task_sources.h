// Event sources of a task beside its posted-message queue: file descriptors (the DDE sockets, the
// inbox for messages posted by other tasks) that message retrieval services.
//
// PeekMessage and GetMessage call ServiceTaskSources on every call, before they look at the posted
// queue, so a source is never starved by a stream of posted messages. Handlers run on the task's one
// thread, from inside message retrieval; they may post messages, run callbacks and pump messages
// themselves (a nested PeekMessage services the sources again, so a handler must be re-entrant for
// its own descriptor: it reads what is there, keeps partial input, and returns).
#pragma once

#include <chrono>

namespace platform {

using SourceHandler = void (*)(int fd, void* context);

// Registers a readable-event handler for fd (POLLIN, POLLHUP and POLLERR all call it). False when fd
// is negative or already registered.
bool AddTaskSource(int fd, SourceHandler handler, void* context);
// Forgets fd; safe from inside a handler (also the handler of fd itself).
void RemoveTaskSource(int fd);
// A paused source stays registered but is not waited on nor serviced (flow control: its owner
// cannot take more input now). Unknown descriptors are ignored.
void SetTaskSourcePaused(int fd, bool paused);
// Waits up to timeoutMs (0: do not wait; -1: without limit) for a source to become ready or for a
// message to be posted to this task, then runs the handlers of every ready source once. Returns true
// when a handler ran.
bool ServiceTaskSources(int timeoutMs);
// Services the sources without sleeping, again and again, for up to spin: true as soon as a handler
// ran, false when none did within spin, and false at once on a machine with one processor (where a
// partner cannot answer while this task looks). A partner on the same machine usually answers within
// microseconds, so looking for a moment before sleeping saves this task's wake-up on a round trip.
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

}  // namespace platform
