// Host key judgement: plain keys against matching entries and revocations, host certificates
// against "@cert-authority" entries, principals, validity window, critical options and the
// authority's signature. See known_host_check.hpp.
#include "hostkeys/known_host_check.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "util/hostport.hpp"
#include "util/text.hpp"

namespace vx::hostkeys {

// Decides whether a server's host key is trusted. checkKnownHost splits the dial address and sends
// certificates to checkHostCertificate. Other keys have their wire form compared against the
// revocations and against each matching entry. An unknown host or a changed key yields a KeyError
// carrying the matching entries' keys, which wantedKeysOf later finds in the error. unixTimeNow
// supplies the default clock for certificate validity.
const WantedKeys* wantedKeysOf(const Error& err) {
  const Error* e = err.find(ErrorKind::KeyError);
  return e ? std::any_cast<WantedKeys>(&e->data()) : nullptr;
}

int64_t unixTimeNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {

std::string quoteList(const std::vector<std::string>& items) {
  std::vector<std::string> quoted;
  for (const auto& s : items) quoted.push_back(quote(s));
  return listText(quoted);
}

Result<void> checkHostCertificate(const HostKeySet& set, std::string_view hostName,
                                  const HostPort& hp, const ssh::Certificate& cert, int64_t now) {
  if (cert.certType != ssh::Certificate::kHostCert)
    return fail(format("ssh: certificate presented as a host key has type %u", cert.certType));

  // Covered means a "@cert-authority" entry with the signing key's wire form whose host field
  // matches host and port.
  Bytes authority = cert.signatureKey->marshal();
  bool covered = std::any_of(set.entries.begin(), set.entries.end(), [&](const HostEntry& e) {
    return e.certAuthority && e.wire == authority && matchesHost(e.matcher, hp.host, hp.port);
  });
  if (!covered) return fail("ssh: no authorities for hostname: " + std::string(hostName));

  // Revocation is looked up by the whole certificate's wire form, not by the signing key.
  if (set.revoked.contains(cert.marshal()))
    return fail(format("ssh: certificate serial %llu revoked",
                       static_cast<unsigned long long>(cert.serial)));

  // Only "source-address" is tolerated; its value is not checked here.
  for (const auto& [name, value] : cert.criticalOptions) {
    (void)value;
    if (name != "source-address")
      return fail("ssh: unsupported critical option " + quote(name) + " in certificate");
  }

  // An empty principal list accepts any host name.
  const std::string& principal = hp.host;
  if (!cert.validPrincipals.empty() &&
      std::find(cert.validPrincipals.begin(), cert.validPrincipals.end(), principal) ==
          cert.validPrincipals.end())
    return fail("ssh: principal " + quote(principal) +
                " not in the set of valid principals for given certificate: " +
                quoteList(cert.validPrincipals));

  // A validAfter above INT64_MAX turns negative on the cast and is refused as not yet valid; the
  // maximum validBefore means no expiry.
  int64_t after = static_cast<int64_t>(cert.validAfter);
  if (after < 0 || now < after) return fail("ssh: cert is not yet valid");
  if (cert.validBefore != std::numeric_limits<uint64_t>::max() &&
      static_cast<int64_t>(cert.validBefore) <= now)
    return fail("ssh: cert has expired");

  return cert.verifySignature();
}

}  // namespace

Result<void> checkKnownHost(const HostKeySet& set, std::string_view host,
                            std::string_view remoteAddress, const ssh::PublicKey& key,
                            int64_t now) {
  // The remote address takes no part in matching; it must still be a proper address.
  VX_TRY_VOID(splitHostPort(remoteAddress));
  VX_TRY(HostPort hp, splitHostPort(host));

  if (const ssh::Certificate* cert = key.asCertificate())
    return checkHostCertificate(set, host, hp, *cert, now);

  Bytes wire = key.marshal();
  if (set.revoked.contains(wire)) return fail("knownhosts: key is revoked");

  WantedKeys wanted;
  // Any one matching entry with the same wire form accepts. Otherwise every matching entry's key
  // is collected, so an empty list means an unknown host and a non-empty one a changed key.
  for (const HostEntry& e : set.entries) {
    if (!matchesHost(e.matcher, hp.host, hp.port)) continue;
    if (e.wire == wire) return {};
    wanted.keys.push_back(e.key);
  }
  const char* what = wanted.keys.empty() ? "knownhosts: key is unknown" : "knownhosts: key mismatch";
  return fail(what, ErrorKind::KeyError, std::move(wanted));
}

}  // namespace vx::hostkeys
