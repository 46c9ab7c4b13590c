// The host key check the SSH layer calls at every key exchange: verification off, or trust on
// first use with the known_hosts file, asking before saving an unknown host's key (or not,
// with -accept-new). The check runs on the transport's reader thread.
#include "hostkeys/host_key_callback.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "console/line_reader.hpp"
#include "console/prompt.hpp"
#include "hostkeys/address.hpp"
#include "hostkeys/key_text.hpp"
#include "hostkeys/known_host_check.hpp"
#include "hostkeys/known_hosts.hpp"
#include "hostkeys/known_hosts_location.hpp"

namespace vx::hostkeys {

namespace {

// "yes" or "y" in any letter case. Case is ignored the Unicode way, so the long s (U+017F),
// whose case folding is "s", counts as an "s".
bool isYes(std::string_view answer) {
  std::string folded;
  for (size_t i = 0; i < answer.size(); ++i) {
    char c = answer[i];
    if (answer.substr(i, 2) == "\xC5\xBF") {
      folded += 's';
      ++i;
    } else {
      folded += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    }
  }
  return folded == "y" || folded == "yes";
}

// Everything a check needs; fixed when built, except the memory of keys accepted by the user
// (or -accept-new) during this run. The host key set does not learn saved keys, so without
// that memory a re-keying exchange would ask again and save a second line.
class TrustOnFirstUse {
 public:
  TrustOnFirstUse(HostKeySet set, KnownHostsFile file, platform::StdinFile& in,
                  platform::OutputStream& out, platform::OutputStream& err, bool acceptNew)
      : set_(std::move(set)), path_(std::move(file.path)), trust_(file.trust), in_(in),
        out_(out), err_(err), acceptNew_(acceptNew) {}

  Result<void> check(const std::string& host, const std::string& remoteAddress,
                     const ssh::PublicKey& key) {
    auto judged = checkKnownHost(set_, host, remoteAddress, key);
    if (judged) return {};
    const WantedKeys* wanted = wantedKeysOf(judged.error());
    if (!wanted) return judged;  // revoked key, refused certificate

    std::lock_guard lock(mu_);
    std::optional<Bytes> earlier = acceptedThisRun(host);
    if (!wanted->keys.empty() || (earlier && *earlier != key.marshal())) {
      return fail("REMOTE HOST KEY CHANGED for " + host + " (received " + keyFingerprint(key) +
                  "); remove the old entry from " + path_ + " only if this change is expected");
    }
    if (earlier) return {};  // accepted (and saved) earlier in this run
    VX_TRY_VOID(askAndSave(host, key));
    accepted_.emplace_back(host, key.marshal());
    return {};
  }

 private:
  std::optional<Bytes> acceptedThisRun(const std::string& host) const {
    for (const auto& [h, wire] : accepted_)
      if (h == host) return wire;
    return std::nullopt;
  }

  Result<void> askAndSave(const std::string& host, const ssh::PublicKey& key) {
    (void)out_.write("Unknown host " + host + "\nKey type: " + key.type() +
                     "\nFingerprint: " + keyFingerprint(key) + "\n");
    if (!acceptNew_) {
      (void)out_.write("Trust this host and save the key? (yes/no): ");
      console::LineReader trustReader(in_);  // dropped after this one answer
      VX_TRY(std::string answer, console::readLine(trustReader));
      if (!isYes(answer)) return fail("host key was not trusted");
    }
    std::string line = knownHostsLine({host}, key);
    auto appended = appendKnownHostsLine(path_, line, trust_);
    if (!appended) {
      AppendError& e = appended.error();
      if (e.stage == AppendError::Stage::Close)
        return failWrap("close known_hosts", std::move(e.error));
      return failWrap("save host key", std::move(e.error));
    }
    (void)err_.write("Saved host key to " + path_ + "\n");
    return {};
  }

  const HostKeySet set_;
  const std::string path_;
  const platform::FileTrust trust_;
  platform::StdinFile& in_;
  platform::OutputStream& out_;
  platform::OutputStream& err_;
  const bool acceptNew_;
  std::mutex mu_;
  std::vector<std::pair<std::string, Bytes>> accepted_;  // host name, key wire form
};

}  // namespace

Result<ssh::HostKeyCheck> hostKeyCallback(platform::StdinFile& in, platform::OutputStream& out,
                                          platform::OutputStream& err,
                                          const std::string& knownHosts, bool insecure,
                                          bool acceptNew) {
  if (insecure) {
    (void)err.write("WARNING: host key verification is disabled.\n");
    return ssh::HostKeyCheck(
        [](const std::string&, const std::string&, const ssh::PublicKey&) -> Result<void> {
          return {};
        });
  }
  VX_TRY(KnownHostsFile file, prepareKnownHostsFile(knownHosts, err));
  auto set = loadKnownHosts(file.path, file.trust);
  if (!set) return failWrap("open known_hosts " + file.path, std::move(set).error());
  auto state = std::make_shared<TrustOnFirstUse>(std::move(*set), std::move(file), in, out, err,
                                                 acceptNew);
  return ssh::HostKeyCheck(
      [state](const std::string& host, const std::string& remoteAddress,
              const ssh::PublicKey& key) { return state->check(host, remoteAddress, key); });
}

}  // namespace vx::hostkeys
