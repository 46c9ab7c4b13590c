// The known_hosts file format (OpenSSH syntax) as read by this program: lines, markers
// ("@cert-authority", "@revoked"), host fields, keys; parsed from bytes into a host key set
// that is built once and only read afterwards. Loading a file is a thin step on top.
#pragma once

#include <cstddef>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "hostkeys/host_matcher.hpp"
#include "platform/files.hpp"
#include "ssh/public_key.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"

namespace vx::hostkeys {

// Bytes allowed in one line before its line feed (a carriage return included).
inline constexpr size_t kMaxLineBytes = 65535;

struct HostEntry {
  bool certAuthority = false;
  HostMatcher matcher;
  ssh::PublicKeyPtr key;
  Bytes wire;  // the key's canonical wire form, for comparisons
  std::string fileName;
  int line = 0;
};

struct RevokedKey {
  ssh::PublicKeyPtr key;
  std::string fileName;
  int line = 0;
};

// Any strict order serves the revoked keys' lookups: length first, then the bytes. (The
// vector's own operator< makes GCC 12 at -O3 warn falsely about its memcmp bound.)
struct WireOrder {
  bool operator()(const Bytes& a, const Bytes& b) const {
    if (a.size() != b.size()) return a.size() < b.size();
    return !a.empty() && std::memcmp(a.data(), b.data(), a.size()) < 0;
  }
};

struct HostKeySet {
  std::vector<HostEntry> entries;                  // file order
  std::map<Bytes, RevokedKey, WireOrder> revoked;  // by canonical wire form; valid for every host
};

// One parsed entry line (already trimmed, not blank, not a comment).
struct EntryLine {
  enum class Marker { None, CertAuthority, Revoked };
  Marker marker = Marker::None;
  HostMatcher matcher;  // empty pattern list for "@revoked" lines: their host field is not read
  ssh::PublicKeyPtr key;
};

// The line's reason on failure, e.g. "knownhosts: missing host pattern".
Result<EntryLine> parseEntryLine(std::string_view line);

// Builds a host key set from lines fed in file order, so a file can be parsed while it is
// read and never has to be held whole. A line that does not parse fails with
// "knownhosts: <fileName>:<line>: <reason>"; after a failure the set must not be used.
class KnownHostsBuilder {
 public:
  explicit KnownHostsBuilder(std::string fileName) : fileName_(std::move(fileName)) {}
  // One line without its line feed (a carriage return before it stays and is trimmed).
  Result<void> addLine(std::string_view raw);
  HostKeySet take() { return std::move(set_); }

 private:
  std::string fileName_;
  int lineNo_ = 0;
  HostKeySet set_;
};

// The error for a line longer than kMaxLineBytes (it carries no line number).
Error lineTooLongError();

// Parses a whole file's content. A line that does not parse fails with
// "knownhosts: <fileName>:<line>: <reason>"; a line over the limit fails without a number.
Result<HostKeySet> parseKnownHosts(ByteView content, const std::string& fileName);

// Reads and parses the file at path (opened read-only, never created) in bounded pieces: at
// most kMaxLineBytes of a line are held before it fails as too long, whatever the file is
// (a device such as /dev/zero included).
Result<HostKeySet> loadKnownHosts(const std::string& path,
                                  platform::FileTrust trust = platform::FileTrust::Any);

}  // namespace vx::hostkeys
