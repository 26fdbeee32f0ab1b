/*
 * Picks the sentence a user sees after a failed read. Both describe overloads end in one decision:
 * time limit first, then the server's own words from server_words, then the caller's fixed text.
 * The order matters because a time limit is also a server error and would otherwise be worded as a
 * refusal.
 */
#include "db/read_failures.hpp"

#include <cctype>

#include "db/write_outcome.hpp"

namespace velnor::read_failures {

namespace {

std::optional<std::string> string_member(const driver::Error& error, const char* name) {
  if (!error.reply) return std::nullopt;
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &error.reply->get(), name) || !BSON_ITER_HOLDS_UTF8(&it))
    return std::nullopt;
  std::uint32_t length = 0;
  const char* text = bson_iter_utf8(&it, &length);
  return std::string(text, length);
}

// Cuts at a character boundary of the UTF-8 text.
std::string bounded(std::string text) {
  std::size_t characters = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    // Continuation bytes (10xxxxxx) are skipped, so only lead bytes count. With 400 counted, the
    // next lead byte is the cut; a text of exactly 400 characters stays whole.
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
    if (characters == kMessageLimit) {
      text.resize(at);
      text += "…";
      break;
    }
    ++characters;
  }
  return text;
}

}  // namespace

bool time_limit(const driver::Error& error) {
  return error.server_code(50) || error.server_code(262);
}

std::optional<std::string> server_words(const driver::Error& error) {
  if (error.kind != driver::Error::Kind::Server) return std::nullopt;
  std::string message = string_member(error, "errmsg").value_or(error.message);
  while (!message.empty() && std::isspace(static_cast<unsigned char>(message.back())))
    message.pop_back();
  if (message.empty()) message = "no message";
  const std::string name = string_member(error, "codeName").value_or("");
  return write_outcome::with_code(bounded(std::move(message)), error.code, name);
}

std::string describe(const driver::Error& error, const Texts& texts) {
  // An empty time_limit text skips this branch, so a time limit falls through to the refusal
  // wording.
  if (!texts.time_limit.empty() && time_limit(error)) return std::string(texts.time_limit);
  auto words = server_words(error);
  if (!words) return std::string(texts.fixed);
  std::string out(texts.refused);
  out += ": ";
  out += *words;
  if (!texts.refused.empty() && std::isupper(static_cast<unsigned char>(texts.refused.front())))
    out += '.';
  return out;
}

std::string describe(const bson_error_t& error, const bson_t* reply, const Texts& texts) {
  return describe(driver::Error::from(error, reply), texts);
}

}  // namespace velnor::read_failures
