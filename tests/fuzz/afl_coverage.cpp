// Edge coverage for AFL++ from a GCC build. GCC calls __sanitizer_cov_trace_pc at the start of
// every basic block it compiled with -fsanitize-coverage=trace-pc; this hook turns the block's
// address into an AFL++ edge (previous block ^ this block) in the map that afl-compiler-rt.o
// shares with afl-fuzz. The runtime clears the map and the previous block before each input,
// so each input's edges stand on their own. Addresses are taken relative to the start of the
// executable, which keeps edge numbers the same from one run to the next despite ASLR.
#include <cstdint>

extern "C" {
extern uint8_t* __afl_area_ptr;                // the coverage map (shared with afl-fuzz)
extern __thread uint16_t __afl_prev_loc[];     // previous block, reset before each input
extern const char __executable_start;          // set by the linker

__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_pc() {
  const auto offset = reinterpret_cast<uintptr_t>(__builtin_return_address(0)) -
                      reinterpret_cast<uintptr_t>(&__executable_start);
  // Spread nearby addresses over the 64 KiB map (Fibonacci hashing, top 16 bits).
  const auto block = static_cast<uint16_t>((static_cast<uint32_t>(offset) * 0x9E3779B1u) >> 16);
  __afl_area_ptr[block ^ __afl_prev_loc[0]]++;
  // Halved so that A->B and B->A, and a block looping on itself, get distinct edges.
  __afl_prev_loc[0] = static_cast<uint16_t>(block >> 1);
}
}
