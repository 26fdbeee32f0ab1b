// Canonical texts of ObjectIds, UUIDs, MD5 digests, base64 payloads and the
// legacy UUID byte orders, with their refusals.
#include "db/binary.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/object_id.hpp"
#include "db/uuid.hpp"

namespace velnor {
namespace {

// Folds a Result into one string, so a table can list accepted texts and refusals in the same
// column. A refusal gets the prefix "ERROR: ", which is why the expected error constants carry it
// too.
template <typename T>
std::string outcome(const Result<T>& result) {
  return result ? *result : "ERROR: " + result.error();
}

// The length comes from the view and not from a terminator, so payloads with zero bytes, such as
// 00 01 02, are printed in full.
std::string bytes_hex(std::string_view bytes) {
  std::string out;
  binary::append_hex(out, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  return out;
}

const std::string kObjectIdError = "ERROR: ObjectId must contain exactly 24 hexadecimal characters";
const std::string kUuidError = "ERROR: UUID must contain exactly 32 hexadecimal characters";
const std::string kMd5Error =
    "ERROR: MD5 requires an existing digest of exactly 32 hexadecimal digits; it does not hash "
    "text";
const std::string kBase64Error = "ERROR: binary value must be valid base64";

// Several refused rows have the right length and fail only on their characters. "0x2345..." is 24
// characters long but x is no hex digit, and the row ending in é has 22 digits plus a two-byte
// UTF-8 letter, so a check of the byte count alone would let it through.
TEST(ScalarTexts, ObjectId) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0123456789ABCDEF01234567", "0123456789abcdef01234567"},
      {"ffffffffffffffffffffffff", "ffffffffffffffffffffffff"},
      {"0123456789abcdef0123456", kObjectIdError},
      {"0123456789abcdef012345678", kObjectIdError},
      {"0123456789abcdef01234567 ", kObjectIdError},
      {"0x23456789abcdef01234567", kObjectIdError},
      {"0123456789abcdef0123456g", kObjectIdError},
      {"0123456789abcdef012345é", kObjectIdError},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(outcome(object_id::normalize_object_id(in)), out);
}

// Hyphens are dropped wherever they stand, even at the ends, and the output gets the 8-4-4-4-12
// grouping. Braces, a urn prefix and spaces are not dropped, so they refuse the text although 32
// digits are present.
TEST(ScalarTexts, Uuid) {
  const std::string canonical = "550e8400-e29b-41d4-a716-446655440000";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"550E8400E29B41D4A716446655440000", canonical},
      {"550e8400-e29b-41d4-a716-446655440000", canonical},
      {"-550e8400e29b41d4a716446655440000-", canonical},
      {"5-5-0e8400e29b41d4a716446655440000", canonical},
      {"{550e8400-e29b-41d4-a716-446655440000}", kUuidError},
      {"urn:uuid:550e8400-e29b-41d4-a716-446655440000", kUuidError},
      {"550e8400 e29b 41d4 a716 446655440000", kUuidError},
      {"550e8400e29b41d4a71644665544000", kUuidError},
      {"550e8400e29b41d4a7164466554400000", kUuidError},
      {"", kUuidError},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(outcome(uuid::normalize_uuid(in)), out) << in;
}

// Unlike UUIDs, digests may not contain hyphens. Upper case is accepted and lowered, and a plain
// text such as "abc" is refused, not turned into its digest.
TEST(ScalarTexts, Md5IsNeverHashed) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"D41D8CD98F00B204E9800998ECF8427E", "d41d8cd98f00b204e9800998ecf8427e"},
      {"d41d8cd9-8f00-b204-e980-0998ecf8427e", kMd5Error},
      {"abc", kMd5Error},
      {"", kMd5Error},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(outcome(binary::normalize_md5(in)), out);
}

// Each byte sequence has one accepted text. "AB==" holds the 12 bits 000000 000001: eight make the
// byte 00 and the last four, 0001, are left over. Accepting it would give 00 a second spelling
// beside "AA==".
TEST(ScalarTexts, Base64IsStrictAndCanonical) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"AA==", "00"},
      {"AAE=", "0001"},
      {"AAEC", "000102"},
      {"AAECAw==", "00010203"},
      {"+/+/", "fbffbf"},
      {"AAECAw", kBase64Error},        // padding missing
      {"AAECAw= =", kBase64Error},     // white space
      {"AAEC\nAw==", kBase64Error},    // line break
      {"AB==", kBase64Error},          // low bits left over
      {"AAF=", kBase64Error},          // low bits left over
      {"A===", kBase64Error},          // three padding characters
      {"AA=A", kBase64Error},          // padding inside
      {"=AAA", kBase64Error},          // padding first
      {"AA-_", kBase64Error},          // URL alphabet
      {"AAECAw==AAAA", kBase64Error},  // data after padding
  };
  for (const auto& [in, hex] : cases) {
    auto decoded = binary::decode_base64(in);
    EXPECT_EQ(decoded ? bytes_hex(*decoded) : "ERROR: " + decoded.error(), hex) << in;
    // Accepted rows must also survive the round trip unchanged, which fails if decoding tolerates
    // a text that encoding would not produce.
    if (decoded) {
      EXPECT_EQ(outcome(binary::normalize_base64(in)), in);
      EXPECT_EQ(binary::encode_base64(*decoded), in);
    }
  }
}

// The three rows separate the order of checks: "AAECAw==" is valid base64 but holds four bytes, so
// it meets the length refusal, while the same text without padding already fails as base64.
TEST(ScalarTexts, UuidFromBase64KeepsStoredOrder) {
  EXPECT_EQ(outcome(binary::uuid_from_base64("AAECAwQFBgcICQoLDA0ODw==")),
            "00010203-0405-0607-0809-0a0b0c0d0e0f");
  EXPECT_EQ(outcome(binary::uuid_from_base64("AAECAw==")),
            "ERROR: UUID binary values must contain exactly 16 bytes");
  EXPECT_EQ(outcome(binary::uuid_from_base64("AAECAw")), kBase64Error);
}

// For csharp the first three groups are reversed one by one (00010203 becomes 03020100, 0405
// becomes 0504, 0607 becomes 0706) and the last eight bytes stay. For java each half of eight
// bytes is reversed. Unrecognised words keep the written order and are no error.
TEST(ScalarTexts, LegacyUuidOrders) {
  const std::string uuid = "00010203-0405-0607-0809-0a0b0c0d0e0f";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"csharp",
       "03020100050407060809"
       "0a0b0c0d0e0f"},
      {"java",
       "0706050403020100"
       "0f0e0d0c0b0a0908"},
      {"python", "000102030405060708090a0b0c0d0e0f"},
      {"CSharp", "000102030405060708090a0b0c0d0e0f"},  // words compare exactly
      {"other", "000102030405060708090a0b0c0d0e0f"},
  };
  for (const auto& [representation, hex] : cases) {
    auto base64 = binary::legacy_uuid_to_base64(uuid, representation);
    ASSERT_TRUE(base64.ok());
    // Sixteen bytes fill five groups of three and leave one byte over, so six groups of four
    // characters are needed: 24 with padding.
    EXPECT_EQ(base64->size(), 24u);
    EXPECT_EQ(bytes_hex(*binary::decode_base64(*base64)), hex) << representation;
  }
  EXPECT_EQ(outcome(binary::legacy_uuid_to_base64("xyz", "csharp")), kUuidError);
}

}  // namespace
}  // namespace velnor
