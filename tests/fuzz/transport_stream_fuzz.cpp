// What a server sends before and around the key exchange, as one byte stream: the
// identification line, then unencrypted packets whose payloads go through every transport
// parser (key exchange offers and the choice against ours, extension information,
// authentication failures). The same bytes also go to the encrypted packet forms with fixed
// keys, which must refuse them on length, padding or MAC without reading past the limit.
#include <memory>
#include <vector>

#include "ssh/algorithms.hpp"
#include "ssh/ext_info.hpp"
#include "ssh/negotiation.hpp"
#include "ssh/packet.hpp"
#include "ssh/userauth.hpp"
#include "ssh/version.hpp"

namespace {

class MemorySource : public vx::ssh::ByteSource {
 public:
  MemorySource(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  vx::Result<void> readFull(uint8_t* out, size_t n) override {
    if (n_ - pos_ < n) return vx::fail(vx::eofError());
    std::copy(d_ + pos_, d_ + pos_ + n, out);
    pos_ += n;
    return {};
  }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t pos_ = 0;
};

const vx::ssh::KexInit& ourOffer() {
  static const vx::ssh::KexInit offer = vx::ssh::clientKexInit(true);
  return offer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vx::ssh;
  MemorySource src(data, size);
  if (!readServerVersion(src)) return 0;
  auto plain = makePlainPacketCipher();
  for (uint32_t seq = 0; seq < 64; ++seq) {
    auto payload = plain->open(src, seq);
    if (!payload) break;
    if (auto k = parseKexInit(*payload)) (void)negotiate(ourOffer(), *k);
    (void)parseServerSigAlgs(*payload);
    (void)parseAuthFailure(*payload);
  }

  // Made for each input: a cipher's counter and stream state advance with every packet it opens.
  std::vector<PacketCipherPtr> sealed = [] {
    std::vector<PacketCipherPtr> out;
    DirectionKeys keys;
    keys.iv.assign(16, 1);
    keys.key.assign(64, 2);
    keys.macKey.assign(64, 3);
    for (const auto& c : cipherAlgorithms()) {
      const MacAlgorithm* mac = c.aead() ? nullptr : &macAlgorithms()[0];
      out.push_back(*makePacketCipher(c, mac, keys));
      if (!c.aead()) out.push_back(*makePacketCipher(c, &macAlgorithms()[2], keys));
    }
    return out;
  }();
  for (auto& cipher : sealed) {
    MemorySource again(data, size);
    (void)cipher->open(again, 0);
  }
  return 0;
}
