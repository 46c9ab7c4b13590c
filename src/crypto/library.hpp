// One-time initialisation of the cryptographic library; every wrapper calls ensureLibrary()
// before its first use (cheap after the first call, safe from any thread).
#pragma once

namespace vx::crypto {
void ensureLibrary();
}
