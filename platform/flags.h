// Command-line option parser with the behaviour users of Go-style tools expect:
// -name value, -name=value, the same with two dashes, boolean options without a value, parsing
// stops at the first non-option argument or after a lone "--"; -h / -help ask for the usage text.
// The usage text lists options alphabetically:
//   Usage of PROG:
//     -listen string
//       	UDP address to listen on (e.g., :9000) (default ":9000")
// (two spaces, dash, name, type word; four spaces and a tab, help, default when not the zero
// value).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace platform {

class FlagSet {
 public:
  explicit FlagSet(std::string programName);
  ~FlagSet();

  // Each registers an option bound to *target, which is set to the default at once.
  void String(std::string* target, std::string name, std::string defaultValue, std::string help);
  void Int64(int64_t* target, std::string name, int64_t defaultValue, std::string help);
  void Uint64(uint64_t* target, std::string name, uint64_t defaultValue, std::string help);
  void Float64(double* target, std::string name, double defaultValue, std::string help);
  void Bool(bool* target, std::string name, bool defaultValue, std::string help);
  void Duration(std::chrono::nanoseconds* target, std::string name,
                std::chrono::nanoseconds defaultValue, std::string help);
  // A byte count or rate: a decimal number with an optional suffix k, M, G, T (powers of 1000)
  // or Ki, Mi, Gi, Ti (powers of 1024), a fraction allowed where the result is whole ("10M",
  // "1.5G", "64Mi", "250000"). Listed with the type word "size".
  void Size(uint64_t* target, std::string name, uint64_t defaultValue, std::string help);

  // From now on Int64 and Uint64 read plain decimal, as a user reading the help would expect: a
  // leading 0 is not octal and no base prefix (0x, 0o, 0b) is taken. Go's rules are the default,
  // for programs whose options must read as Go reads them.
  void DecimalIntegers() { decimal_ = true; }

  enum class Outcome { Ok, Help, Error };
  struct ParseResult {
    Outcome outcome = Outcome::Ok;
    // For Help: the usage text. For Error: the one-line message, a newline, then the usage text.
    std::string output;
  };
  // Parses args (the arguments after the program name). An Error's first line is one of
  // "flag provided but not defined: -NAME", "flag needs an argument: -NAME", "bad flag syntax:
  // ARG", "invalid value \"V\" for flag -NAME: parse error" (or ": value out of range"), and for a
  // bool option "invalid boolean value \"V\" for -NAME: parse error". A failed value leaves its
  // target as it was.
  ParseResult Parse(std::span<const std::string> args);

  // Arguments left after parsing stopped.
  const std::vector<std::string>& Args() const { return rest_; }

  std::string Usage() const;

  // Parses argv; on Help writes the usage to standard error and exits 0, on Error writes the
  // message and usage to standard error and exits 2.
  void ParseOrExit(int argc, char** argv);

 private:
  struct Option;
  void define(std::string name, std::unique_ptr<Option> opt);

  std::string program_;
  bool decimal_ = false;
  std::map<std::string, std::unique_ptr<Option>> options_;
  std::vector<std::string> rest_;
};

}  // namespace platform
