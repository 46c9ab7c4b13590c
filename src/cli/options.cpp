// The option parser. Parsing stops at the first argument that is not an option ("-" and the
// empty text included); "--" stops it and is dropped. Switches never take the next argument;
// other options take the attached "=" value or the whole next argument, whatever it is.
#include "cli/options.hpp"

#include <algorithm>
#include <variant>

#include "cli/values.hpp"
#include "util/text.hpp"

namespace vx::cli {

namespace {

using Field = std::variant<std::string options::*, SecretString options::*, int64_t options::*,
                           std::chrono::nanoseconds options::*, bool options::*>;

// One registered option: its name without dashes, the member it writes, whose type decides how the
// value is parsed and whether it is a switch, and its usage text.
struct Flag {
  std::string_view name;
  Field field;
  std::string_view usage;
};

// Registration order follows the record.
const Flag kFlags[] = {
    {"user", &options::user, "SSH user (overrides user@host)"},
    {"port", &options::port, "SSH port"},
    {"password", &options::password, "password (prompting is safer)"},
    {"key", &options::keyPath, "private key file"},
    {"known-hosts", &options::knownHosts, "known_hosts file"},
    {"command", &options::command, "run one remote command"},
    {"timeout", &options::timeout, "connection timeout"},
    {"accept-new", &options::acceptNew, "save new host keys without prompting"},
    {"insecure", &options::insecure, "disable host key verification"},
    {"help", &options::showHelp, "show help"},
    {"version", &options::showVer, "show version"},
};

// A linear search over the eleven entries; names match exactly, so "-User" is undefined.
const Flag* findFlag(std::string_view name) {
  for (const auto& f : kFlags)
    if (f.name == name) return &f;
  return nullptr;
}

// The bool members, and only they, are switches: -accept-new, -insecure, -help and -version.
bool isSwitch(const Flag& f) { return std::holds_alternative<bool options::*>(f.field); }

// The word the usage listing prints after the name; empty for switches.
std::string_view kindWord(const Flag& f) {
  // One overload per Field alternative; both text kinds print "string", and switches print
  // nothing.
  struct {
    std::string_view operator()(std::string options::*) const { return "string"; }
    std::string_view operator()(SecretString options::*) const { return "string"; }
    std::string_view operator()(int64_t options::*) const { return "int"; }
    std::string_view operator()(std::chrono::nanoseconds options::*) const { return "duration"; }
    std::string_view operator()(bool options::*) const { return ""; }
  } visitor;
  return std::visit(visitor, f.field);
}

// " (default ...)" when the default differs from the zero value of the option's kind.
std::string defaultNote(const Flag& f) {
  // Defaults come from a freshly built options, so the note follows the member initializers: port
  // gives " (default 22)", timeout " (default 15s)" through formatDuration, while the false
  // switches and empty texts give nothing.
  const options defaults;
  struct {
    const options& d;
    std::string operator()(std::string options::* m) const {
      return (d.*m).empty() ? "" : " (default " + quote(d.*m) + ")";
    }
    std::string operator()(SecretString options::* m) const {
      return (d.*m).empty() ? "" : " (default " + quote(std::string_view((d.*m).data(), (d.*m).size())) + ")";
    }
    std::string operator()(int64_t options::* m) const {
      return d.*m == 0 ? "" : " (default " + std::to_string(d.*m) + ")";
    }
    std::string operator()(std::chrono::nanoseconds options::* m) const {
      return (d.*m).count() == 0 ? "" : " (default " + formatDuration(d.*m) + ")";
    }
    std::string operator()(bool options::* m) const { return d.*m ? " (default true)" : ""; }
  } visitor{defaults};
  return std::visit(visitor, f.field);
}

// Stores a value; errors carry only the reason.
Result<void> setValue(options& o, const Flag& f, std::string_view value) {
  // Each overload writes through its member pointer; numbers, durations and booleans go through
  // the values.cpp parsers, whose bare reason parseFlags embeds in its message.
  struct {
    options& o;
    std::string_view v;
    Result<void> operator()(std::string options::* m) const {
      o.*m = std::string(v);
      return {};
    }
    Result<void> operator()(SecretString options::* m) const {
      o.*m = SecretString(v.data(), v.size());
      return {};
    }
    Result<void> operator()(int64_t options::* m) const {
      VX_TRY(o.*m, parseInteger(v));
      return {};
    }
    Result<void> operator()(std::chrono::nanoseconds options::* m) const {
      VX_TRY(o.*m, parseDuration(v));
      return {};
    }
    Result<void> operator()(bool options::* m) const {
      VX_TRY(o.*m, parseBoolean(v));
      return {};
    }
  } visitor{o, value};
  return std::visit(visitor, f.field);
}

// Writes the message line and the usage listing, then hands the error back.
std::unexpected<Error> parseFailure(platform::OutputStream& err, std::string message) {
  (void)err.write(message + "\n" + usageListing());
  return fail(std::move(message));
}

Result<void> validate(const options& o, size_t positionals) {
  // Validation failures write nothing, so "-port 0" returns "invalid port 0" without the usage
  // listing.
  if (o.port < 1 || o.port > 65535) return fail(format("invalid port %lld", static_cast<long long>(o.port)));
  if (o.insecure && o.acceptNew) return fail("-insecure and -accept-new cannot be used together");
  if (positionals > 1) return fail("only one SSH target is allowed");
  return {};
}

}  // namespace

// Sorted by name rather than table order, so -accept-new comes first and -version last; each
// option prints as "  -port int" followed by a tab-indented line such as "SSH port (default 22)".
std::string usageListing() {
  std::vector<const Flag*> sorted;
  for (const auto& f : kFlags) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = "Usage of vexlo-ssh:\n";
  for (const Flag* f : sorted) {
    out += "  -";
    out += f->name;
    if (std::string_view kind = kindWord(*f); !kind.empty()) {
      out += ' ';
      out += kind;
    }
    out += "\n    \t";
    out += f->usage;
    out += defaultNote(*f);
    out += '\n';
  }
  return out;
}

Result<ParsedArgs> parseFlags(const std::vector<std::string>& args, platform::OutputStream& err) {
  ParsedArgs parsed;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // Any argument shorter than two characters or without a leading dash ends option parsing and
    // becomes the first positional.
    if (arg.size() < 2 || arg[0] != '-') break;  // "", "-" and non-options end the options
    size_t dashes = 1;
    // One and two dashes are equivalent: "--port=2" sets the same option as "-port=2".
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--": dropped, everything after it is positional
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    // Rejects names such as "---x" and "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') return parseFailure(err, "bad flag syntax: " + arg);
    // Advanced before the value lookup so that args[i] is the argument following the option.
    ++i;
    std::string_view value;
    bool hasValue = false;
    // The search starts at 1 because name[0] is already known not to be '='; only the first '='
    // splits, so "-command=a=b" stores "a=b", and "-port=" hands an empty value to the parser.
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const Flag* flag = findFlag(name);
    if (!flag) {
      // "h" is not in the table: it writes only the listing and fails with kHelpRequested, whereas
      // -help is a registered switch and shows the help text.
      if (name == "h") {
        (void)err.write(usageListing());
        return fail(kHelpRequested);
      }
      return parseFailure(err, "flag provided but not defined: -" + std::string(name));
    }
    if (isSwitch(*flag)) {
      // A bare switch means true and "-insecure=false" clears it, but "-insecure false" leaves
      // "false" as the first positional and ends option parsing.
      if (!hasValue) value = "true";
      if (auto r = setValue(parsed.opts, *flag, value); !r) {
        return parseFailure(err, "invalid boolean value " + quote(value) + " for -" + std::string(name) +
                                     ": " + r.error().text());
      }
      continue;
    }
    // The next argument is taken whatever it looks like: "-user -port" sets user to "-port".
    if (!hasValue) {
      if (i == args.size()) return parseFailure(err, "flag needs an argument: -" + std::string(name));
      value = args[i++];
    }
    // A repeated option is parsed and stored again, so the last occurrence wins.
    if (auto r = setValue(parsed.opts, *flag, value); !r) {
      return parseFailure(err, "invalid value " + quote(value) + " for flag -" + std::string(name) + ": " +
                                   r.error().text());
    }
  }
  // Everything from i on is positional, options included: "host -port 2" gives three positionals
  // and fails validation.
  size_t positionals = args.size() - i;
  // Validation runs before the caller looks at showHelp, so "-help -port 0" still fails.
  VX_TRY_VOID(validate(parsed.opts, positionals));
  if (positionals > 0) parsed.target = args[i];
  return parsed;
}

}  // namespace vx::cli
