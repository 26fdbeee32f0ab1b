// Answers cross into the web view as ASCII JSON text; the page must read
// exactly the values the back end wrote.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "platform/web_shell.hpp"

using velnor::platform::ascii_json;

TEST(AsciiJson, EscapesEveryCharacterOutsideAscii) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {R"({"city":"Zürich"})", R"({"city":"Z\u00fcrich"})"},
      {"\"\xE2\x82\xAC 5\"", R"("\u20ac 5")"},
      {"\"\xF0\x9F\x98\x80\"", R"("\ud83d\ude00")"},
      {"\"\xEF\xBF\xBF\xF4\x8F\xBF\xBF\"", R"("\uffff\udbff\udfff")"},
      // Not well-formed UTF-8: one replacement character per bad byte.
      {"\"\xFF\"", R"("\ufffd")"},
      {"\"\xC0\xAF\"", R"("\ufffd\ufffd")"},
      {"\"\xE2\x82\"", R"("\ufffd\ufffd")"},
      {"\"\xED\xA0\x80\"", R"("\ufffd\ufffd\ufffd")"},
      {"\"\xF4\x90\x80\x80\"", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string scratch;
    EXPECT_EQ(std::string(ascii_json(c.in, scratch)), c.out) << c.in;
  }
}

TEST(AsciiJson, AsciiTextIsPassedOnUncopiedAndValuesSurvive) {
  const std::string plain = R"({"ok":true,"value":"a\u00e9\n\"b\""})";
  std::string scratch;
  EXPECT_EQ(ascii_json(plain, scratch).data(), plain.data());

  // Long text with characters at every offset of the word-wise scan.
  std::string text;
  for (int i = 0; i < 40; ++i) text += std::string(static_cast<std::size_t>(i % 9), 'x') + "é中😀";
  const std::string json = boost::json::serialize(boost::json::value(text));
  const auto escaped = ascii_json(json, scratch);
  for (unsigned char c : escaped) ASSERT_LT(c, 0x80);
  EXPECT_EQ(boost::json::parse(escaped), boost::json::parse(json));
}
