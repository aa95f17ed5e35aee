/*
 * Turns command-line arguments into typed values stored directly in variables the caller owns. A
 * typed registration call writes the default to its target and builds an Option whose set closure
 * converts text for that type; define() then files it by name. Parse() walks the arguments, looks
 * up names and hands the value texts to set, while Usage() prints from the same Option records. A
 * refused value travels as a short text, an empty one meaning success, and ends up in the message
 * Parse() returns. The closures keep raw pointers, so a target must still exist whenever Parse()
 * runs.
 */
#include "platform/flags.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string_view>
#include <utility>

#include "platform/textfmt.h"

namespace platform {

// One registered option. set() stores a parsed value in the target and returns an empty text, or
// leaves the target alone and returns why the value was refused.
struct FlagSet::Option {
  std::string help;
  std::string_view typeName;   // empty for a bool option
  // Usage() compares this with zeroValue as text, so both must come out of the same formatting or
  // a zero default would be listed.
  std::string defValue;        // the default in its printed form
  // A view, so it must refer to text that outlives the option; the registration calls use
  // literals. It stays empty for strings, whose zero value is the empty text.
  std::string_view zeroValue;  // the printed form of the type's zero value
  bool quoteDefault = false;
  bool isBool = false;
  std::function<std::string(std::string_view)> set;
};

namespace {

constexpr std::string_view errParse = "parse error";
constexpr std::string_view errRange = "value out of range";

// ASCII only and independent of the locale; other bytes pass through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Underscores may stand only between digits, or between a base prefix and a digit.
bool underscoreOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    // A base prefix counts as a digit, so "0x_1f" passes, while "_1" fails because nothing stands
    // before its underscore.
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = lower(s[i]);
    if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // An underscore must be followed by a digit, not by some other character.
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore, as in "1_", leaves the state at '_' and is refused here.
  return saw != '_';
}

// An unsigned integer with its base taken from the prefix (0x, 0o, 0b, a leading 0 for octal,
// else decimal) and underscores between digits; with decimalOnly, plain decimal digits alone.
// Returns an error text or empty.
std::string parseUint(std::string_view s, uint64_t* out, bool decimalOnly = false) {
  if (s.empty()) return std::string(errParse);
  const std::string_view s0 = s;
  unsigned base = 10;
  if (decimalOnly) {
    for (const char c : s) {
      if (c < '0' || c > '9') return std::string(errParse);
    }
  } else if (s[0] == '0') {
    // A prefix needs at least one character after it. "0x" alone falls through to the octal
    // branch, where 'x' is no octal digit and gives a parse error.
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // "0" alone also lands here: removing the zero leaves nothing to loop over and the result is
      // 0. "08" fails because 8 is not below the base.
      base = 8;
      s.remove_prefix(1);
    }
  }
  const uint64_t maxVal = std::numeric_limits<uint64_t>::max();
  // The smallest n for which n * base no longer fits in 64 bits. For base 10 it is
  // 1844674407370955162; one less times 10 is 18446744073709551610, which still fits.
  const uint64_t cutoff = maxVal / base + 1;
  uint64_t n = 0;
  bool underscores = false;
  for (const char ch : s) {
    if (ch == '_') {
      // Underscores are skipped here and their placement is judged once after the loop, so the
      // digit arithmetic stays free of that rule.
      underscores = true;
      continue;
    }
    const char c = lower(ch);
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      d = static_cast<unsigned>(c - 'a') + 10;
    } else {
      return std::string(errParse);
    }
    // Letters map to 10 to 35 whatever the base, so this one test refuses both 'g' in hexadecimal
    // and '8' in octal.
    if (d >= base) return std::string(errParse);
    if (n >= cutoff) return std::string(errRange);
    n *= base;
    const uint64_t n1 = n + d;
    // The product fits, but adding the digit may still wrap: 18446744073709551610 + 6 becomes 0,
    // which is smaller than n.
    if (n1 < n) return std::string(errRange);
    n = n1;
  }
  // Checks the text as it was before the prefix was removed, since an underscore directly after
  // "0x" is allowed only because of that prefix.
  if (underscores && !underscoreOK(s0)) return std::string(errParse);
  *out = n;
  return {};
}

// Strips one sign and leaves the magnitude to parseUint, which takes no sign itself, so "+-5" is a
// parse error.
std::string parseInt(std::string_view s, int64_t* out, bool decimalOnly = false) {
  if (s.empty()) return std::string(errParse);
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t u = 0;
  if (std::string err = parseUint(s, &u, decimalOnly); !err.empty()) return err;
  // The magnitude 2^63 is valid only with a minus sign. For it, 0 - u wraps to 2^63 again and the
  // cast gives the smallest int64_t, without ever negating a signed value that has no positive
  // counterpart.
  constexpr uint64_t cut = uint64_t{1} << 63;
  if (!neg && u >= cut) return std::string(errRange);
  if (neg && u > cut) return std::string(errRange);
  *out = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
  return {};
}

// A decimal number with an optional fraction and size suffix (see FlagSet::Size).
std::string parseSize(std::string_view s, uint64_t* out) {
  using u128 = unsigned __int128;  // room for a 64-bit value times a suffix, checked once
  struct Suffix {
    std::string_view text;
    u128 mult;
  };
  // Longer suffixes first, so that "Mi" is not read as "M" followed by junk.
  static constexpr Suffix suffixes[] = {
      {"Ki", u128{1} << 10}, {"Mi", u128{1} << 20}, {"Gi", u128{1} << 30},
      {"Ti", u128{1} << 40}, {"k", 1'000},          {"K", 1'000},
      {"M", 1'000'000},      {"G", 1'000'000'000},  {"T", 1'000'000'000'000},
  };
  u128 mult = 1;
  for (const auto& suf : suffixes) {
    // Something must remain in front of the suffix. "M" alone is therefore not stripped and fails
    // later as a non-digit.
    if (s.size() > suf.text.size() && s.ends_with(suf.text)) {
      mult = suf.mult;
      s.remove_suffix(suf.text.size());
      break;
    }
  }
  const size_t dot = s.find('.');
  const std::string_view whole = s.substr(0, dot);
  const std::string_view frac = dot == std::string_view::npos ? "" : s.substr(dot + 1);
  // Both sides of a point need digits, so ".5M" and "1.k" are refused, unlike in parseFloat.
  if (whole.empty() || (dot != std::string_view::npos && frac.empty())) {
    return std::string(errParse);
  }
  constexpr u128 limit = std::numeric_limits<uint64_t>::max();
  u128 n = 0;
  for (const char c : whole) {
    if (c < '0' || c > '9') return std::string(errParse);
    n = n * 10 + static_cast<unsigned>(c - '0');
    // Checking after each digit keeps n below 2^64, so neither the next step nor the product with
    // the largest suffix, 2^40, can overflow 128 bits.
    if (n > limit) return std::string(errRange);
  }
  n *= mult;
  if (n > limit) return std::string(errRange);
  // The fraction counts only where it makes whole bytes: "1.5k" is 1500, "1.5" nothing.
  u128 f = 0, scale = 1;
  for (const char c : frac) {
    if (c < '0' || c > '9') return std::string(errParse);
    // Bounds the fraction at 20 digits, whatever they are: scale then reaches 10^20, and f * mult
    // still fits in 128 bits.
    if (scale > limit) return std::string(errParse);
    f = f * 10 + static_cast<unsigned>(c - '0');
    scale *= 10;
  }
  // "0.5Ki" gives f = 5 and scale = 10; 5 * 1024 = 5120 divides evenly and adds 512 bytes.
  // "0.0001k" gives 1000 against a scale of 10000, which leaves a remainder and is refused.
  if ((f * mult) % scale != 0) return std::string(errParse);
  n += f * mult / scale;
  // The whole part may fit while the fraction pushes the sum over: "18446744T" is accepted,
  // "18446744.1T" is out of range.
  if (n > limit) return std::string(errRange);
  *out = static_cast<uint64_t>(n);
  return {};
}

// Matches these exact spellings, so mixed case such as "tRUE" is refused. Returns false and leaves
// *out alone when nothing matches.
bool parseBool(std::string_view s, bool* out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) {
      *out = true;
      return true;
    }
  }
  for (std::string_view t : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == t) {
      *out = false;
      return true;
    }
  }
  return false;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A decimal or hexadecimal floating-point number (the hexadecimal mantissa needs a 'p' exponent),
// or Inf, Infinity or NaN in any case, with an optional sign.
std::string parseFloat(std::string_view s, double* out) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (equalFold(body, "inf") || equalFold(body, "infinity")) {
    *out = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return {};
  }
  // A sign before NaN is accepted and has no effect on the result.
  if (equalFold(body, "nan")) {
    *out = std::numeric_limits<double>::quiet_NaN();
    return {};
  }
  const bool hex = body.size() >= 2 && body[0] == '0' && lower(body[1]) == 'x';
  size_t i = hex ? 2 : 0;
  const auto isDigit = [&](char c) {
    c = lower(c);
    return (c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f');
  };
  // Counts digits on both sides of the point together, so ".5" and "5." pass while "." does not.
  size_t digits = 0;
  for (; i < body.size() && isDigit(body[i]); ++i) ++digits;
  if (i < body.size() && body[i] == '.') {
    for (++i; i < body.size() && isDigit(body[i]); ++i) ++digits;
  }
  if (digits == 0) return std::string(errParse);
  // 'e' is itself a hexadecimal digit, so it cannot mark the exponent there. The exponent digits
  // are decimal in both forms: "0x1p-2" is 0.25.
  const char expChar = hex ? 'p' : 'e';
  if (i < body.size() && lower(body[i]) == expChar) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t expDigits = 0;
    for (; i < body.size() && body[i] >= '0' && body[i] <= '9'; ++i) ++expDigits;
    if (expDigits == 0) return std::string(errParse);
  } else if (hex) {
    return std::string(errParse);
  }
  if (i != body.size()) return std::string(errParse);

  // The syntax is checked; strtod (in the "C" locale the process starts in) does the rounding.
  const std::string text(s);
  // strtod sets errno on a range error but does not clear it on success, so a stale ERANGE must be
  // removed first.
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::string(errParse);
  // ERANGE can also report underflow. Only an infinite result is refused, so "1e-400" is accepted
  // as zero.
  if (errno == ERANGE && std::isinf(v)) return std::string(errRange);
  *out = v;
  return {};
}

// The shortest text that reads back as v, in %e form for exponents below -4 or from 6 up.
std::string formatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The scientific form is made first because its exponent decides the layout: 1e6 has exponent 6
  // and stays "1e+06", while 100000 has 5 and is printed again as "100000".
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string sci(buf, r.ptr);
  const int exp = std::atoi(sci.c_str() + sci.find('e') + 1);
  if (v != 0 && (exp < -4 || exp >= 6)) return sci;
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Reports a programming error and aborts, so define() needs no failure result for its callers to
// check.
[[noreturn]] void misuse(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

}  // namespace

FlagSet::FlagSet(std::string programName) : program_(std::move(programName)) {}
// Defined here, where Option is complete: the unique_ptrs in the map cannot destroy a type that is
// only declared, as it is in the header.
FlagSet::~FlagSet() = default;

// Parse() strips leading dashes and cuts the name at the first '=', so a name that starts with '-'
// or contains '=' could not be matched on a command line.
void FlagSet::define(std::string name, std::unique_ptr<Option> opt) {
  // Defining an option twice or with an unusable name is a programming error, not user input.
  if (name.empty() || name[0] == '-') misuse(fmt::format("flag {} begins with -", Quote(name)));
  if (name.find('=') != std::string::npos) misuse(fmt::format("flag {} contains =", Quote(name)));
  // Without this check emplace would keep the first option and silently drop the second, whose
  // target would then never be set.
  if (options_.contains(name)) misuse(fmt::format("{} flag redefined: {}", program_, name));
  options_.emplace(std::move(name), std::move(opt));
}

void FlagSet::String(std::string* target, std::string name, std::string defaultValue,
                     std::string help) {
  *target = defaultValue;
  auto opt = std::make_unique<Option>();
  opt->help = std::move(help);
  opt->typeName = "string";
  // The move must come after the target was given its copy of the default.
  opt->defValue = std::move(defaultValue);
  opt->quoteDefault = true;
  opt->set = [target](std::string_view v) {
    target->assign(v);
    return std::string();
  };
  define(std::move(name), std::move(opt));
}

void FlagSet::Int64(int64_t* target, std::string name, int64_t defaultValue, std::string help) {
  *target = defaultValue;
  auto opt = std::make_unique<Option>();
  opt->help = std::move(help);
  opt->typeName = "int";
  opt->defValue = std::to_string(defaultValue);
  opt->zeroValue = "0";
  // Captures this rather than the value of decimal_, so the setting is read during Parse() and
  // DecimalIntegers() works both before and after registration.
  opt->set = [this, target](std::string_view v) {
    int64_t x = 0;
    std::string err = parseInt(v, &x, decimal_);
    if (err.empty()) *target = x;
    return err;
  };
  define(std::move(name), std::move(opt));
}

void FlagSet::Uint64(uint64_t* target, std::string name, uint64_t defaultValue, std::string help) {
  *target = defaultValue;
  auto opt = std::make_unique<Option>();
  opt->help = std::move(help);
  opt->typeName = "uint";
  opt->defValue = std::to_string(defaultValue);
  opt->zeroValue = "0";
  opt->set = [this, target](std::string_view v) {
    uint64_t x = 0;
    std::string err = parseUint(v, &x, decimal_);
    if (err.empty()) *target = x;
    return err;
  };
  define(std::move(name), std::move(opt));
}

// decimal_ has no influence here, because parseSize reads decimal digits alone. The default is
// listed as a plain byte count, without a suffix.
void FlagSet::Size(uint64_t* target, std::string name, uint64_t defaultValue, std::string help) {
  *target = defaultValue;
  auto opt = std::make_unique<Option>();
  opt->help = std::move(help);
  opt->typeName = "size";
  opt->defValue = std::to_string(defaultValue);
  opt->zeroValue = "0";
  opt->set = [target](std::string_view v) {
    uint64_t x = 0;
    std::string err = parseSize(v, &x);
    if (err.empty()) *target = x;
    return err;
  };
  define(std::move(name), std::move(opt));
}

void FlagSet::Float64(double* target, std::string name, double defaultValue, std::string help) {
  *target = defaultValue;
  auto opt = std::make_unique<Option>();
  opt->help = std::move(help);
  opt->typeName = "float";
  opt->defValue = formatFloat(defaultValue);
  opt->zeroValue = "0";
  opt->set = [target](std::string_view v) {
    double x = 0;
    std::string err = parseFloat(v, &x);
    if (err.empty()) *target = x;
    return err;
  };
  define(std::move(name), std::move(opt));
}

// typeName stays empty, so the usage shows the bare name, and isBool keeps Parse() from taking the
// next argument as a value.
void FlagSet::Bool(bool* target, std::string name, bool defaultValue, std::string help) {
  *target = defaultValue;
  auto opt = std::make_unique<Option>();
  opt->help = std::move(help);
  opt->defValue = defaultValue ? "true" : "false";
  opt->zeroValue = "false";
  opt->isBool = true;
  opt->set = [target](std::string_view v) {
    bool x = false;
    if (!parseBool(v, &x)) return std::string(errParse);
    *target = x;
    return std::string();
  };
  define(std::move(name), std::move(opt));
}

void FlagSet::Duration(std::chrono::nanoseconds* target, std::string name,
                       std::chrono::nanoseconds defaultValue, std::string help) {
  *target = defaultValue;
  auto opt = std::make_unique<Option>();
  opt->help = std::move(help);
  opt->typeName = "duration";
  opt->defValue = FormatDuration(defaultValue);
  opt->zeroValue = "0s";
  opt->set = [target](std::string_view v) {
    const auto parsed = ParseDuration(v);
    // ParseDuration gives no reason for a refusal, so a duration that is too long also reads
    // "parse error" rather than "value out of range".
    if (!parsed) return std::string(errParse);
    *target = *parsed;
    return std::string();
  };
  define(std::move(name), std::move(opt));
}

// The options come out sorted because the map is ordered by name. The defaults shown are those
// given at registration, not the current values of the targets.
std::string FlagSet::Usage() const {
  std::string out = program_.empty() ? "Usage:\n" : fmt::format("Usage of {}:\n", program_);
  for (const auto& [name, opt] : options_) {
    std::string line = "  -" + name;
    // A name in back quotes inside the help text replaces the type word.
    std::string help = opt->help;
    std::string typeName(opt->typeName);
    if (const size_t i = help.find('`'); i != std::string::npos) {
      // Both quotes must be present; a lone one stays in the text. "cap in `BPS`" yields the type
      // word BPS and the help "cap in BPS".
      if (const size_t j = help.find('`', i + 1); j != std::string::npos) {
        typeName = help.substr(i + 1, j - i - 1);
        help = help.substr(0, i) + typeName + help.substr(j + 1);
      }
    }
    if (!typeName.empty()) line += " " + typeName;
    // A one-letter bool option keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (const char c : help) {
      if (c == '\n') {
        // Repeats the indent so that each further line of a help text lines up under the first.
        line += "\n    \t";
      } else {
        line.push_back(c);
      }
    }
    if (opt->defValue != opt->zeroValue) {
      line +=
          fmt::format(" (default {})", opt->quoteDefault ? Quote(opt->defValue) : opt->defValue);
    }
    out += line;
    out.push_back('\n');
  }
  return out;
}

// Values are stored as they are met and are not rolled back: "-n 7 -n x" fails but leaves 7 in the
// target. rest_ is emptied first and filled only on success, so Args() is empty after Help or
// Error.
FlagSet::ParseResult FlagSet::Parse(std::span<const std::string> args) {
  const auto fail = [this](std::string message) {
    return ParseResult{Outcome::Error, message + "\n" + Usage()};
  };
  size_t next = 0;
  rest_.clear();
  while (next < args.size()) {
    const std::string& s = args[next];
    // A lone "-" and an empty argument are ordinary arguments and stay in the rest.
    if (s.size() < 2 || s[0] != '-') break;  // the first non-option ends the options
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the options and is consumed
        ++next;
        break;
      }
    }
    std::string name = s.substr(minuses);
    // With up to two dashes removed, "---x" leaves "-x" and "-=x" leaves "=x"; neither can be a
    // name.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(fmt::format("bad flag syntax: {}", s));
    }
    ++next;
    bool hasValue = false;
    std::string value;
    // Splits at the first '=', so "-listen=a=b" has the value "a=b". hasValue is kept apart from
    // the text because "-listen=" gives an empty value on purpose.
    if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const auto it = options_.find(name);
    if (it == options_.end()) {
      // Tested only after the lookup failed, so a program may define its own "h" or "help".
      // Returning at once means later arguments are not examined.
      if (name == "help" || name == "h") return ParseResult{Outcome::Help, Usage()};
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    Option& opt = *it->second;
    if (opt.isBool) {
      // "-quiet false" sets quiet to true; "false" then becomes the first non-option and ends the
      // parsing.
      if (!hasValue) value = "true";
      if (std::string err = opt.set(value); !err.empty()) {
        return fail(fmt::format("invalid boolean value {} for -{}: {}", Quote(value), name, err));
      }
      continue;
    }
    // A non-bool option takes the next argument as its value, whatever it looks like.
    if (!hasValue && next < args.size()) {
      value = args[next++];
      hasValue = true;
    }
    // Reached only when the option is the last argument and has no '='.
    if (!hasValue) return fail(fmt::format("flag needs an argument: -{}", name));
    if (std::string err = opt.set(value); !err.empty()) {
      return fail(fmt::format("invalid value {} for flag -{}: {}", Quote(value), name, err));
    }
  }
  // next is the index of the first argument not consumed, which lies after a terminating "--" but
  // on a non-option that stopped the loop.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  return ParseResult{};
}

void FlagSet::ParseOrExit(int argc, char** argv) {
  std::vector<std::string> args;
  // Starts at 1 to skip the program name; the usage text takes its name from the constructor
  // instead.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const ParseResult r = Parse(args);
  if (r.outcome == Outcome::Ok) return;
  std::fwrite(r.output.data(), 1, r.output.size(), stderr);
  std::fflush(stderr);
  std::exit(r.outcome == Outcome::Help ? 0 : 2);
}

}  // namespace platform
