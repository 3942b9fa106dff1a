// A library the acceptance tests preload into portal-app to make one file fail to open at one moment of a
// launch, as a disk error (EIO) would, while it opens for everything else: a read that fails now, which the
// platform's own fault switches cannot reach in another process.
//
//   PORTAL_TEST_FAIL_OPEN_PATH    the file, exactly as the app names it
//   PORTAL_TEST_FAIL_OPEN_WITHIN  names, comma-separated: only opens made while a function whose (mangled)
//   name
//                                 holds one of them is on the stack fail; without it, every open of the file
//   PORTAL_TEST_FAIL_OPEN_LOG     a file that gets one line for each open failed, so a test sees the fault
//   met

// The wrappers below take the C library's own names, which its fortified inline versions would also take.
#undef _FORTIFY_SOURCE
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int withinNamedFunction(const char* names) {
    void* frames[128];
    const int depth = backtrace(frames, 128);
    for (int i = 0; i < depth; ++i) {
        Dl_info info;
        if (!dladdr(frames[i], &info) || !info.dli_sname) {
            continue;
        }
        const char* name = names;
        while (*name) {
            const char* end = strchr(name, ',');
            const size_t length = end ? (size_t)(end - name) : strlen(name);
            if (length > 0 && memmem(info.dli_sname, strlen(info.dli_sname), name, length)) {
                return 1;
            }
            name += length + (end ? 1 : 0);
        }
    }
    return 0;
}

// Whether this open of `path` is to fail; says so in the log when it is.
static int shouldFail(const char* path) {
    const char* target = getenv("PORTAL_TEST_FAIL_OPEN_PATH");
    if (!path || !target || strcmp(path, target) != 0) {
        return 0;
    }
    const char* within = getenv("PORTAL_TEST_FAIL_OPEN_WITHIN");
    if (within && *within && !withinNamedFunction(within)) {
        return 0;
    }
    const char* log = getenv("PORTAL_TEST_FAIL_OPEN_LOG");
    if (log && *log) {
        FILE* out = fopen(log, "a");
        if (out) {
            fprintf(out, "failed an open of %s\n", path);
            fclose(out);
        }
    }
    return 1;
}

typedef int (*OpenFunction)(const char*, int, ...);
typedef int (*OpenAtFunction)(int, const char*, int, ...);

static int forwardOpen(const char* symbol, const char* path, int flags, mode_t mode) {
    if (shouldFail(path)) {
        errno = EIO;
        return -1;
    }
    OpenFunction next = (OpenFunction)dlsym(RTLD_NEXT, symbol);
    return next(path, flags, mode);
}

static int forwardOpenAt(const char* symbol, int dir, const char* path, int flags, mode_t mode) {
    if (shouldFail(path)) {
        errno = EIO;
        return -1;
    }
    OpenAtFunction next = (OpenAtFunction)dlsym(RTLD_NEXT, symbol);
    return next(dir, path, flags, mode);
}

static mode_t modeArgument(int flags, va_list arguments) {
    return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(arguments, int) : 0;
}

int open(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeArgument(flags, arguments);
    va_end(arguments);
    return forwardOpen("open", path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeArgument(flags, arguments);
    va_end(arguments);
    return forwardOpen("open64", path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeArgument(flags, arguments);
    va_end(arguments);
    return forwardOpenAt("openat", dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeArgument(flags, arguments);
    va_end(arguments);
    return forwardOpenAt("openat64", dir, path, flags, mode);
}
