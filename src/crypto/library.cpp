// libgcrypt initialisation. Every allocation the library makes goes through our handler,
// which wipes memory when it is released: private keys, scalars and shared secrets pass
// through the library's own S-expressions and MPIs, and its secure-memory pool is off (it
// needs locked pages that a program started from removable media does not get).
// The library's own log lines never reach the console: its notices (such as the Windows
// entropy gatherer's advice about disk statistics) are dropped, and a fatal condition, after
// which the library would abort, ends the run with the program's usual "Error: " line.
#include "crypto/library.hpp"

#include <gcrypt.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/stdio.hpp"
#include "util/secret.hpp"

namespace vx::crypto {

namespace {

// Each block carries its usable size in a header so that free() knows how much to wipe.
constexpr size_t kHeader = 16;

void* allocWiped(size_t n) {
  auto* p = static_cast<unsigned char*>(std::malloc(n + kHeader));
  if (!p) return nullptr;
  std::memcpy(p, &n, sizeof n);
  return p + kHeader;
}

void freeWiped(void* q) {
  if (!q) return;
  auto* p = static_cast<unsigned char*>(q) - kHeader;
  size_t n;
  std::memcpy(&n, p, sizeof n);
  secureWipe(p, n + kHeader);
  std::free(p);
}

void* reallocWiped(void* q, size_t n) {
  if (!q) return allocWiped(n);
  size_t old;
  std::memcpy(&old, static_cast<unsigned char*>(q) - kHeader, sizeof old);
  void* fresh = allocWiped(n);
  if (!fresh) return nullptr;
  std::memcpy(fresh, q, old < n ? old : n);
  freeWiped(q);
  return fresh;
}

int isSecure(const void*) { return 0; }

[[noreturn]] void endRun(std::string message) {
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  (void)platform::standardError().write("Error: crypto library: " + message + "\n");
  std::_Exit(1);
}

void logLine(void*, int level, const char* format, va_list args) {
  if (level != GCRY_LOG_FATAL && level != GCRY_LOG_BUG) return;
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  endRun(text);
}

void fatalError(void*, int, const char* text) { endRun(text ? text : "fatal error"); }

}  // namespace

void ensureLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    gcry_set_log_handler(logLine, nullptr);
    gcry_set_fatalerror_handler(fatalError, nullptr);
    gcry_set_allocation_handler(allocWiped, allocWiped, isSecure, reallocWiped, freeWiped);
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

}  // namespace vx::crypto
