// Certificates as a server presents them: the wire form, its canonical form again, and the
// host certificate check against a known-hosts file that trusts the certificate's own
// authority, for a principal and a time the certificate names, so that mutated certificates
// get as far as the authority's signature.
#include <cstdlib>
#include <limits>
#include <string>

#include "hostkeys/known_host_check.hpp"
#include "hostkeys/known_hosts.hpp"
#include "ssh/public_key.hpp"
#include "util/base64.hpp"
#include "util/hostport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vx;
  auto key = ssh::parsePublicKey(ByteView(data, size));
  if (!key) return 0;
  const ssh::Certificate* cert = (*key)->asCertificate();
  if (!cert) return 0;
  Bytes wire = cert->marshal();
  auto again = ssh::parsePublicKey(wire);
  if (!again || (*again)->marshal() != wire || !(*again)->asCertificate()) std::abort();
  (void)cert->signedPart();

  std::string trust = "@cert-authority * " + cert->signatureKey->type() + " " +
                      base64::encode(cert->signatureKey->marshal()) + "\n";
  auto set = hostkeys::parseKnownHosts(asBytes(trust), "fuzz");
  if (!set) return 0;  // an authority key that the file form cannot carry
  std::string host = cert->validPrincipals.empty() ? "host.example" : cert->validPrincipals[0];
  const int64_t now = cert->validAfter < uint64_t(std::numeric_limits<int64_t>::max())
                          ? int64_t(cert->validAfter)
                          : 0;
  (void)hostkeys::checkKnownHost(*set, joinHostPort(host, "22"), "10.0.0.1:22", *cert, now);
  return 0;
}
