#pragma once
// The bytes the test process's heap holds in blocks still in use (not what the allocator keeps around after a
// free, nor a sanitizer's quarantine): what an in-process server holds, measured as it holds it.

#include <cstdint>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define DEVSERVER_TEST_SANITIZER_HEAP 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DEVSERVER_TEST_SANITIZER_HEAP 1
#endif

#ifdef DEVSERVER_TEST_SANITIZER_HEAP
#if __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#else
// GCC ships no header for the sanitizer allocator's interface; its runtimes define the call all the same.
#include <cstddef>
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif
#else
#include <malloc.h>
#endif

namespace devserver::test {

inline uint64_t heapInUse() {
#ifdef DEVSERVER_TEST_SANITIZER_HEAP
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

} // namespace devserver::test
