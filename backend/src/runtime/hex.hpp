// The value of one hexadecimal digit, for the decoders of escapes and hex
// texts: percent escapes, \u escapes, hexadecimal bytes.
#pragma once

namespace velnor::hex {

// 0 to 15 for a digit in either case, -1 for any other character.
constexpr int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace velnor::hex
