// A shared library that is stripped of its own symbol table after linking, as system libraries ship: the
// loader's table names only the exported function, and the static one after it has no name anywhere.

extern "C" {

__attribute__((noinline, visibility("default"))) int symbol_probe_exported(int x) {
    __asm__ volatile("" ::: "memory");
    return x * 3 + 1;
}

__attribute__((noinline, used)) static int symbol_probe_unnamed(int x) {
    __asm__ volatile("" ::: "memory");
    return x * 5 + 2;
}

__attribute__((visibility("default"))) void* symbol_probe_unnamed_address() {
    return reinterpret_cast<void*>(&symbol_probe_unnamed);
}
}
