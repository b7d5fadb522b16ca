// AddressSanitizer's settings for the fuzzing program alone.
//
// The target forks for every input that must end the process, and a fork copies the page tables
// of everything the parent holds: with the default quarantine of 256 MiB of freed blocks, forking
// took most of the run and the fuzzer tried half as many inputs (about 280 a second against 490
// to 680 with a 1 MiB quarantine, on one core). A freed block still waits in quarantine for the
// next million bytes freed, which covers a use after free within one input.
// The name is the sanitizer's own hook, which it calls as the program starts.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" const char* __asan_default_options() {
  return "quarantine_size_mb=1";
}
