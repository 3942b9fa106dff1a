#pragma once
// Which sanitizer instruments this build, under either compiler: GCC defines __SANITIZE_ADDRESS__ and
// __SANITIZE_THREAD__, Clang answers __has_feature instead. Code that must act differently under a sanitizer
// (register memory with LeakSanitizer, skip what its shadow memory makes impossible) tests these two.

#if defined(__SANITIZE_ADDRESS__)
#define PLAT_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PLAT_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define PLAT_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PLAT_THREAD_SANITIZER 1
#endif
#endif
