// Key exchange replies from a server (message 31) for every method: the first input byte
// picks the method, the rest is the reply. One client per method is kept while replies fail
// to parse, so the costly key generation (2048-bit DH, ML-KEM) runs only after a reply got
// as far as the secret computation.
#include <memory>
#include <vector>

#include "ssh/kex.hpp"
#include "ssh/kex_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto& table = vx::ssh::kexAlgorithms();
  static std::vector<std::unique_ptr<vx::ssh::KexMethod>> clients(table.size());
  const size_t pick = data[0] % table.size();
  auto& client = clients[pick];
  if (!client) {
    client = table[pick].make();
    (void)client->initMessage();
  }
  vx::ByteView reply(data + 1, size - 1);
  const bool parses =
      vx::ssh::parseServerReply(reply, vx::ssh::ValueEncoding::String).has_value() ||
      vx::ssh::parseServerReply(reply, vx::ssh::ValueEncoding::Mpint).has_value();
  (void)client->handleReply(reply);
  if (parses) client.reset();  // its secret may be spent
  return 0;
}
