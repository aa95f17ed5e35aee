/*
 * Turns settings text into an Impairment and an Impairment into a log line. ParseImpairment splits
 * the text at commas, applySetting picks the field by its key, and a setter for that kind of value
 * parses, checks and stores it. Items apply from left to right, so a later one overrides an
 * earlier one with the same key. Failures travel back as Results, and the first one ends the
 * parse.
 */
#include "tools/linkem/impairment.h"

#include <fmt/format.h>

#include <charconv>

#include "platform/textfmt.h"

namespace linkem {
namespace {

using platform::Errorf;
using platform::Fail;
using platform::Result;

Result<double> parseProbability(std::string_view key, std::string_view v) {
  double d = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
  // The pointer check refuses trailing text such as "0.5x". The range test is negated so that NaN,
  // which from_chars can read and which fails every comparison, is refused as well.
  if (ec != std::errc() || p != v.data() + v.size() || !(d >= 0 && d <= 1)) {
    return Fail(Errorf("{}: want a probability between 0 and 1, got \"{}\"", key, v));
  }
  return d;
}

// An unsigned from_chars takes no sign, so "-1" fails, as do empty text and a value beyond 64
// bits.
Result<uint64_t> parseCount(std::string_view key, std::string_view v) {
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size()) {
    return Fail(Errorf("{}: want a whole number, got \"{}\"", key, v));
  }
  return n;
}

// Picks the largest unit that divides the value exactly, so nothing is rounded: 1.5 s prints as
// "1500ms", and zero as "0s".
std::string formatDur(Duration d) {
  const int64_t ns = d.count();
  if (ns % 1'000'000'000 == 0) return fmt::format("{}s", ns / 1'000'000'000);
  if (ns % 1'000'000 == 0) return fmt::format("{}ms", ns / 1'000'000);
  if (ns % 1'000 == 0) return fmt::format("{}us", ns / 1'000);
  return fmt::format("{}ns", ns);
}

}  // namespace

// BurstExit, BurstLoss, the reorder limits, QueueBytes and LossAfterCap are left out because they
// only shape another effect; some are nonzero by default.
bool Impairment::Active() const {
  return Loss > 0 || BurstEnter > 0 || Duplicate > 0 || Reorder > 0 || Delay.count() > 0 ||
         Jitter.count() > 0 || Corrupt > 0 || RateBytesPerSec > 0;
}

// The platform parser alone decides what is valid. The loop after it runs only on failure, to find
// a better message.
Result<Duration> ParseDuration(std::string_view text) {
  if (auto d = platform::ParseDuration(text)) return *d;
  // Name the first unit that is none, the likeliest slip.
  auto isNumber = [](char c) { return (c >= '0' && c <= '9') || c == '.'; };
  std::string_view s = text;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  // Each round takes a number and the unit behind it: "5ms3x" passes "5ms" first, then reports
  // "x".
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && isNumber(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !isNumber(s[j])) ++j;
    const std::string_view unit = s.substr(i, j - i);
    // A unit is tested by parsing it with a 1 in front. A missing number or unit is left to the
    // general message below.
    if (i > 0 && !unit.empty() && !platform::ParseDuration(fmt::format("1{}", unit))) {
      return Fail(Errorf("invalid duration \"{}\": unknown unit \"{}\"", text, unit));
    }
    // Every character is either part of a number or not, so j is at least 1 here and the loop
    // ends.
    s.remove_prefix(j);
  }
  return Fail(Errorf("invalid duration \"{}\"", text));
}

namespace {

Result<void> setProbability(double* field, std::string_view key, std::string_view val) {
  auto r = parseProbability(key, val);
  if (!r) return Fail(r.error());
  *field = *r;
  return {};
}

Result<void> setDuration(Duration* field, std::string_view key, std::string_view val) {
  auto r = ParseDuration(val);
  // The parser's message does not know the key, so it is added here.
  if (!r) return Fail(platform::Wrap(r.error(), key));
  if (r->count() < 0) return Fail(Errorf("{}: must not be negative", key));
  *field = *r;
  return {};
}

Result<void> setCount(uint64_t* field, std::string_view key, std::string_view val) {
  auto r = parseCount(key, val);
  if (!r) return Fail(r.error());
  *field = *r;
  return {};
}

Result<void> setBool(bool* field, std::string_view key, std::string_view val) {
  if (val == "true" || val == "1") {
    *field = true;
  } else if (val == "false" || val == "0") {
    *field = false;
  } else {
    return Fail(Errorf("{}: want true, false, 1 or 0, got \"{}\"", key, val));
  }
  return {};
}

Result<void> setReorderGap(int64_t* field, std::string_view key, std::string_view val) {
  uint64_t g = 0;
  if (auto r = setCount(&g, key, val); !r) return r;
  // Checked while still unsigned, so the cast below cannot change the value.
  if (g < 1 || g > 1000) return Fail(Errorf("reorder-gap: want 1 to 1000, got {}", g));
  *field = static_cast<int64_t>(g);
  return {};
}

// Applies one "key=value" setting to *imp.
Result<void> applySetting(Impairment* imp, std::string_view key, std::string_view val) {
  if (key == "loss") return setProbability(&imp->Loss, key, val);
  if (key == "burst-enter") return setProbability(&imp->BurstEnter, key, val);
  if (key == "burst-exit") return setProbability(&imp->BurstExit, key, val);
  if (key == "burst-loss") return setProbability(&imp->BurstLoss, key, val);
  if (key == "dup") return setProbability(&imp->Duplicate, key, val);
  if (key == "reorder") return setProbability(&imp->Reorder, key, val);
  if (key == "corrupt") return setProbability(&imp->Corrupt, key, val);
  if (key == "delay") return setDuration(&imp->Delay, key, val);
  if (key == "jitter") return setDuration(&imp->Jitter, key, val);
  if (key == "reorder-hold") return setDuration(&imp->ReorderMaxHold, key, val);
  if (key == "rate") return setCount(&imp->RateBytesPerSec, key, val);
  if (key == "queue") return setCount(&imp->QueueBytes, key, val);
  if (key == "reorder-gap") return setReorderGap(&imp->ReorderGap, key, val);
  if (key == "loss-after-cap") return setBool(&imp->LossAfterCap, key, val);
  // Keys match exactly, blanks included: "loss=0.1, delay=5ms" fails here on " delay".
  return Fail(Errorf("unknown setting \"{}\"", key));
}

}  // namespace

Result<void> ParseImpairment(std::string_view text, Impairment* into) {
  // Settings go into a copy, which keeps the caller's value whole if a later item fails.
  Impairment imp = *into;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    // Empty items are skipped, so a trailing comma is harmless and empty text succeeds without
    // changing anything.
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      return Fail(Errorf("\"{}\": want key=value", item));
    }
    // Split at the first '=', so any further one belongs to the value.
    if (auto r = applySetting(&imp, item.substr(0, eq), item.substr(eq + 1)); !r) return r;
  }
  *into = imp;
  return {};
}

std::string FormatImpairment(const Impairment& imp) {
  std::string s;
  auto add = [&](std::string item) {
    if (!s.empty()) s.push_back(' ');
    s += item;
  };
  if (imp.Loss > 0) add(fmt::format("loss={}", imp.Loss));
  // The exit and loss probabilities mean nothing until a burst can begin, so they appear only
  // along with burst-enter.
  if (imp.BurstEnter > 0) {
    add(fmt::format("burst-enter={} burst-exit={} burst-loss={}", imp.BurstEnter, imp.BurstExit,
                    imp.BurstLoss));
  }
  if (imp.Duplicate > 0) add(fmt::format("dup={}", imp.Duplicate));
  if (imp.Reorder > 0) {
    add(fmt::format("reorder={} reorder-gap={} reorder-hold={}", imp.Reorder, imp.ReorderGap,
                    formatDur(imp.ReorderMaxHold)));
  }
  if (imp.Delay.count() > 0) add("delay=" + formatDur(imp.Delay));
  if (imp.Jitter.count() > 0) add("jitter=" + formatDur(imp.Jitter));
  if (imp.Corrupt > 0) add(fmt::format("corrupt={}", imp.Corrupt));
  if (imp.RateBytesPerSec > 0) add(fmt::format("rate={}", imp.RateBytesPerSec));
  if (imp.QueueBytes > 0) add(fmt::format("queue={}", imp.QueueBytes));
  // Written as a setting, so that the summary can be pasted back into -fwd or -rev.
  if (imp.LossAfterCap) add("loss-after-cap=true");
  return s.empty() ? "none" : s;
}

}  // namespace linkem
