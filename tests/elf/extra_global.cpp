// A global function of default visibility linked into the library beside its own code: only the
// export list's `local: *;` keeps it out of the dynamic symbol table.
extern "C" [[gnu::visibility("default")]] int sidecar_extra_global() {
  return 2;
}
