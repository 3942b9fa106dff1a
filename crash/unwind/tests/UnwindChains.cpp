// Compiled with -O2 -fomit-frame-pointer: only the call-frame information can unwind these.
#include "crash/unwind/tests/UnwindChains.hpp"

#include <dlfcn.h>
#include <signal.h>

#include <cstdlib>

namespace unwindchain {
namespace {

// Keeps a value alive across a call so the compiler can neither inline nor turn the call into a jump.
#define UNWINDCHAIN_KEEP(x) asm volatile("" : "+r"(x))

// Stores the caller-side return address at the given depth and raises count to at least depth + 1.
// On failure compare_exchange_weak reloads expected, so the loop ends as soon as count is already
// higher, and a lower depth never shrinks it.
void record(Recording* r, int depth, void* returnAddress) {
    r->returnAddresses[depth] = reinterpret_cast<uintptr_t>(returnAddress);
    int expected = r->count.load();
    while (expected < depth + 1 && !r->count.compare_exchange_weak(expected, depth + 1)) {
    }
}

__attribute__((noinline)) int omitPark(Recording* r) {
    // Slot 0 belongs to the parking function, but count is left to the callers' record calls,
    // which already counted past it.
    r->returnAddresses[0] = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    r->parked.store(true);
    // The acquire load pairs with the releasing thread's store, so everything that thread wrote
    // before the release is visible once the loop exits.
    while (!r->release.load(std::memory_order_acquire))
        asm volatile("pause");
    return 1;
}

// Each link records its own return address at its depth, then calls the next function. Keeping the
// result in a register after the call stops the call from becoming a tail jump, which would drop
// this frame from the stack.
#define UNWINDCHAIN_LINK(name, next, depth)                                                                   \
    __attribute__((noinline)) int name(Recording* r) {                                                       \
        record(r, depth, __builtin_return_address(0));                                                        \
        int v = next(r);                                                                                      \
        UNWINDCHAIN_KEEP(v);                                                                                  \
        return v + 1;                                                                                         \
    }

// Depths grow outward: omitFifth records at 1 and omitEntry at 6, so slot 6 holds the address
// inside omitFramePointerChain.
UNWINDCHAIN_LINK(omitFifth, omitPark, 1)
UNWINDCHAIN_LINK(omitFourth, omitFifth, 2)
UNWINDCHAIN_LINK(omitThird, omitFourth, 3)
UNWINDCHAIN_LINK(omitSecond, omitThird, 4)
UNWINDCHAIN_LINK(omitFirst, omitSecond, 5)
UNWINDCHAIN_LINK(omitEntry, omitFirst, 6)

Recording* qsortRecording = nullptr;

// qsort passes no context to the comparator, so the Recording comes through qsortRecording. Only
// the first comparison parks. Once parked is set, later comparisons just compare.
__attribute__((noinline)) int qsortCompare(const void* a, const void* b) {
    Recording* r = qsortRecording;
    if (!r->parked.load()) {
        // This address lies inside qsort. qsort's own return address into qsortSorter is not
        // recorded, which is why the test searches for qsortSorterAddress.
        record(r, 1, __builtin_return_address(0));
        int v = omitPark(r);
        UNWINDCHAIN_KEEP(v);
    }
    return *static_cast<const int*>(a) - *static_cast<const int*>(b);
}

__attribute__((noinline)) int qsortSorter(Recording* r) {
    record(r, 2, __builtin_return_address(0));
    int values[4] = {3, 1, 2, 0};
    // This must be set before sorting, because the comparator reads it.
    qsortRecording = r;
    Sort sort = libcQsort();
    if (!sort)
        sort = std::qsort;
    // Sorting {3, 1, 2, 0} leaves values[0] at 0, so the function returns 1.
    sort(values, 4, sizeof values[0], qsortCompare);
    int v = values[0];
    UNWINDCHAIN_KEEP(v);
    return v + 1;
}

UNWINDCHAIN_LINK(qsortEntry, qsortSorter, 3)

__attribute__((noinline)) int recurse(Recording* r, int level) {
    // recurse(r, 29) records at depth 30 and recurse(r, 0) at depth 1, so with the entry at 31 and
    // the park at 0 the chain uses 32 slots, well under kMaximumRecorded.
    record(r, level + 1, __builtin_return_address(0));
    int v = level == 0 ? omitPark(r) : recurse(r, level - 1);
    UNWINDCHAIN_KEEP(v);
    return v + 1;
}

__attribute__((noinline)) int recursionEntry(Recording* r) {
    record(r, 31, __builtin_return_address(0));
    int v = recurse(r, 29);
    UNWINDCHAIN_KEEP(v);
    return v + 1;
}

Recording* signalRecording = nullptr;

__attribute__((noinline)) void signalHandlerPark(int) {
    // This frame is entered by signal delivery, so its return address does not point into
    // signalRaiser.
    record(signalRecording, 1, __builtin_return_address(0));
    int v = omitPark(signalRecording);
    UNWINDCHAIN_KEEP(v);
}

__attribute__((noinline)) int signalRaiser(Recording* r) {
    record(r, 2, __builtin_return_address(0));
    signalRecording = r;
    struct sigaction action {};
    action.sa_handler = signalHandlerPark;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    // The zeroed sa_flags mean a plain one-argument handler with no SA_SIGINFO.
    sigaction(SIGUSR2, &action, &previous);
    int v = raise(SIGUSR2);
    UNWINDCHAIN_KEEP(v);
    // The previous handler is put back only after the handler has returned, which means after the
    // release.
    sigaction(SIGUSR2, &previous, nullptr);
    return v + 1;
}

UNWINDCHAIN_LINK(signalEntry, signalRaiser, 3)

} // namespace

Sort libcQsort() {
    // Already loaded, so the handle only counts a reference: the C library stays mapped once it is closed.
    void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    if (!libc)
        return nullptr;
    auto sort = reinterpret_cast<Sort>(dlsym(libc, "qsort"));
    dlclose(libc);
    return sort;
}

// This has the thread start signature; the return value carries nothing.
void* signalChain(void* recording) {
    signalEntry(static_cast<Recording*>(recording));
    return nullptr;
}

uintptr_t signalRaiserAddress() {
    return reinterpret_cast<uintptr_t>(&signalRaiser);
}

void* omitFramePointerChain(void* recording) {
    omitEntry(static_cast<Recording*>(recording));
    return nullptr;
}

void* qsortChain(void* recording) {
    qsortEntry(static_cast<Recording*>(recording));
    return nullptr;
}

void* recursionChain(void* recording) {
    recursionEntry(static_cast<Recording*>(recording));
    return nullptr;
}

uintptr_t qsortSorterAddress() {
    return reinterpret_cast<uintptr_t>(&qsortSorter);
}

} // namespace unwindchain
