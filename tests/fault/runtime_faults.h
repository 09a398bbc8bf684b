// Fault injection for the talk library, in the test binary only (Linux): the
// binary's own definitions of the allocation operators and of a few runtime
// calls take the place of the real ones for the library it loads, and fail
// on request, as a torture mode would.
//
// Only allocations on "counted" threads take part: the test's own thread
// while it is armed, and every thread the library creates through the
// runtime. The fake server's threads are never counted, so a failure always
// lands in the library.
#ifndef KVX_TESTS_FAULT_RUNTIME_FAULTS_H
#define KVX_TESTS_FAULT_RUNTIME_FAULTS_H

#include <string>
#include <vector>

namespace kvxfault {

// Arms the allocation hook: the counted allocation number n (0-based) fails,
// once; -1 disarms. Arming marks the calling thread counted.
void FailAllocation(long n);
// Counted allocations since the last FailAllocation call.
long CountedAllocations();
// True once the armed failure has happened.
bool AllocationFailed();

// The nth (1-based) thread creation from now fails; 0 for none.
void FailThreadCreation(int nth);
// Mutex creation fails while set.
void FailMutexCreation(bool on);
// Pauses last at least 16 ms, as with a coarse system clock tick.
void CoarsePauses(bool on);
// Readiness waits fail at once (as a broken poll would) while set; the
// number of waits that failed since it was set.
void FailReadinessWaits(bool on);
long FailedReadinessWaits();
// While not 0, name resolution returns this result at once (-2 nothing
// found, -3 out of memory) without asking the resolver.
void ResolveResult(int result);
// True on a thread while it is inside the system's resolver; the result
// the resolution last made on this thread returned.
bool InsideResolver();
int LastResolveResult();
// While set, connects are not made: each records the address it was to reach
// (its numeric text) and fails at once, so a test can see what a host is
// dialled as without sending anything off the machine.
void RecordConnects(bool on);
std::vector<std::string> Dialled();
// Sockets the library made through the runtime and has not closed.
long OpenSockets();
// Sends that do not wait (BEK_SendWithin) take at most n bytes while n > 0,
// as a connection whose buffer fills up during the call would.
void ShortSends(int n);

} // namespace kvxfault

#endif
