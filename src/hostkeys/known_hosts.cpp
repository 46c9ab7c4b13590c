// Parsing known_hosts content into a host key set; see known_hosts.hpp. Pure: bytes in,
// entries out. The first bad line ends parsing, so a damaged file is never half used.
#include "hostkeys/known_hosts.hpp"

#include <utility>

#include "util/base64.hpp"
#include "util/text.hpp"

namespace vx::hostkeys {

namespace {

// Splits off the first word: it ends at the first space or tab; the rest is trimmed.
std::pair<std::string_view, std::string_view> cutWord(std::string_view s) {
  size_t pos = s.find_first_of(" \t");
  if (pos == std::string_view::npos) return {s, {}};
  return {s.substr(0, pos), trimSpace(s.substr(pos + 1))};
}

}  // namespace

Result<EntryLine> parseEntryLine(std::string_view line) {
  EntryLine entry;
  auto [first, afterFirst] = cutWord(line);
  std::string_view rest = line;
  if (first == "@cert-authority") {
    entry.marker = EntryLine::Marker::CertAuthority;
    rest = afterFirst;
  } else if (first == "@revoked") {
    entry.marker = EntryLine::Marker::Revoked;
    rest = afterFirst;
  }

  auto [hostField, afterHost] = cutWord(rest);
  if (afterHost.empty()) return fail("knownhosts: missing host pattern");
  auto [typeWord, afterType] = cutWord(afterHost);
  (void)typeWord;  // the key's own format name counts, not this word
  if (afterType.empty()) return fail("knownhosts: missing key type pattern");
  std::string_view keyWord = cutWord(afterType).first;

  VX_TRY(Bytes wire, base64::decode(keyWord));
  VX_TRY(entry.key, ssh::parsePublicKey(wire));
  if (entry.marker == EntryLine::Marker::Revoked) return entry;  // revoked for every host

  VX_TRY(entry.matcher, parseHostField(hostField));
  return entry;
}

Error lineTooLongError() {
  return Error("knownhosts: line too long (more than " + std::to_string(kMaxLineBytes) +
               " bytes)");
}

Result<void> KnownHostsBuilder::addLine(std::string_view raw) {
  ++lineNo_;
  if (raw.size() > kMaxLineBytes) return fail(lineTooLongError());

  std::string_view line = trimSpace(raw);
  if (line.empty() || line.front() == '#') return {};

  auto parsed = parseEntryLine(line);
  if (!parsed)
    return failWrap(format("knownhosts: %s:%d", fileName_.c_str(), lineNo_), parsed.error());
  Bytes wire = parsed->key->marshal();
  if (parsed->marker == EntryLine::Marker::Revoked) {
    set_.revoked.try_emplace(std::move(wire), RevokedKey{parsed->key, fileName_, lineNo_});
    return {};
  }
  set_.entries.push_back(HostEntry{parsed->marker == EntryLine::Marker::CertAuthority,
                                   std::move(parsed->matcher), parsed->key, std::move(wire),
                                   fileName_, lineNo_});
  return {};
}

Result<HostKeySet> parseKnownHosts(ByteView content, const std::string& fileName) {
  KnownHostsBuilder builder(fileName);
  std::string_view text = asText(content);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    VX_TRY_VOID(builder.addLine(text.substr(pos, end - pos)));
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  return builder.take();
}

}  // namespace vx::hostkeys
