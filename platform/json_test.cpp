/*
 * Compares the output of the JSON writers with exact expected text, for single strings and for
 * whole objects.
 */
#include "platform/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace platform {
namespace {

TEST(JSONQuoteTest, EscapesWhatJSONRequiresAndKeepsValidUTF8) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"data.bin", R"("data.bin")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x01\x1f\x7f", R"("\u0001\u001f\u007f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // Not UTF-8: a lone continuation byte, a cut sequence, an overlong form, a surrogate, a
      // code point above U+10FFFF and a byte that never occurs.
      {"a\x80z", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xff", R"("\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(JSONQuote(c.in), c.want) << c.want;
}

TEST(JSONObjectTest, WritesFieldsInOrderWithTheirTypes) {
  JSONObject o;
  // A literal picks the const char* overload; without it the pointer would convert to bool and be
  // written as true.
  o.Add("outcome", "delivered")
      .Add("bytes", uint64_t{18446744073709551615u})
      .Add("delta", int64_t{-3})
      .Add("status", 1)
      .Add("seconds", 0.25)
      .Add("whole", 3.0)
      .Add("ok", true)
      .Add("quote\"key", std::string("x\ny"));
  // The largest uint64_t must come out digit for digit, which a double could not hold, and 3.0 is
  // written as 3.
  EXPECT_EQ(o.String(),
            R"({"outcome":"delivered","bytes":18446744073709551615,"delta":-3,"status":1,)"
            R"("seconds":0.25,"whole":3,"ok":true,"quote\"key":"x\ny"})");
}

TEST(JSONObjectTest, EmptyObjectAndNumbersJSONCannotHold) {
  EXPECT_EQ(JSONObject().String(), "{}");
  JSONObject o;
  o.Add("nan", std::nan("")).Add("inf", std::numeric_limits<double>::infinity()).Add("big", 1e21);
  EXPECT_EQ(o.String(), R"({"nan":null,"inf":null,"big":1e+21})");
}

}  // namespace
}  // namespace platform
