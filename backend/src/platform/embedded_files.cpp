/*
 * Answers asset requests from brotli streams linked into the executable. A request path is
 * stripped of query and fragment, percent-decoded, repaired to valid UTF-8 and made into a key,
 * which is tried along with a few fallbacks ending at the front page. The first entry that decodes
 * becomes the body, its type is worked out from both path and content, and an HTML page also gets
 * the configured policy extended with the script hashes. Nothing is cached, so each request
 * searches the table and decompresses again.
 */
#include "embedded_files.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstring>

#include "hex.hpp"

namespace velnor {

std::optional<std::string> brotli_decode(const unsigned char* data, std::size_t size) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::string out;
  std::size_t available_in = size;
  const uint8_t* next_in = data;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  char buffer[65536];
  // The stream is decoded one buffer at a time for as long as the decoder asks for more output
  // space. All input is supplied up front, so a truncated stream ends the loop with a request for
  // more input, which the check below rejects.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t available_out = sizeof buffer;
    uint8_t* next_out = reinterpret_cast<uint8_t*>(buffer);
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    // The decoder lowers available_out by what it wrote, so the difference is the number of bytes
    // produced in this round.
    out.append(buffer, sizeof buffer - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  // Trailing bytes after the stream make it invalid as a whole.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  return out;
}

std::optional<std::string> EmbeddedFiles::get(std::string_view key) const {
  for (std::size_t i = 0; i < assets::kFileCount; ++i) {
    const auto& file = assets::kFiles[i];
    if (file.key == key) return brotli_decode(file.data, file.size);
  }
  return std::nullopt;
}

// The key is ignored: every page gets the same global list.
std::vector<std::string> EmbeddedFiles::script_hashes(std::string_view) const {
  std::vector<std::string> hashes;
  for (std::size_t i = 0; i < assets::kScriptHashCount; ++i)
    hashes.emplace_back(assets::kScriptHashes[i]);
  return hashes;
}

std::vector<std::string> EmbeddedFiles::keys() const {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < assets::kFileCount; ++i) keys.emplace_back(assets::kFiles[i].key);
  return keys;
}

namespace {

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Both hex digits must be present and valid, otherwise the percent sign is kept literally:
    // "%41" becomes "A", while "%4" and "%zz" stay as they are.
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = hex::digit_value(in[i + 1]);
      int lo = hex::digit_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

// Replaces each invalid UTF-8 sequence with U+FFFD.
std::string utf8_lossy(std::string_view in) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(in[at]); };
  while (i < in.size()) {
    unsigned char c = byte(i);
    std::size_t length = 0;
    // Bounds for the second byte only. The lead bytes E0, ED, F0 and F4 narrow them to exclude
    // overlong forms, surrogates and values above U+10FFFF; later bytes may be anything from 80 to
    // BF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t consumed = 1;
    bool valid = true;
    for (; consumed < length; ++consumed) {
      if (i + consumed >= in.size()) {
        valid = false;
        break;
      }
      unsigned char next = byte(i + consumed);
      unsigned char min = consumed == 1 ? lo : 0x80;
      unsigned char max = consumed == 1 ? hi : 0xBF;
      if (next < min || next > max) {
        valid = false;
        break;
      }
    }
    if (valid) {
      out.append(in.substr(i, length));
      i += length;
    } else {
      out += kReplacement;
      // Skips only the bytes that fitted the sequence, so the offending byte is examined again as
      // a possible start: E2 82 41 gives one U+FFFD and then "A".
      i += consumed;
    }
  }
  return out;
}

std::string_view last_extension(std::string_view path) {
  std::size_t slash = path.rfind('/');
  // Looking only after the last slash keeps a dot in a folder name from counting: "v1.2/app" has
  // no extension.
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return name.substr(dot + 1);
}

bool starts_with_html(std::string_view body) {
  std::size_t i = 0;
  while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' ||
                             body[i] == '\r' || body[i] == '\f'))
    ++i;
  // 14 is the length of "<!doctype html", the longest tag compared below.
  std::string head(body.substr(i, 14));
  std::transform(head.begin(), head.end(), head.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::string_view tag : {"<!doctype html", "<html", "<head", "<body", "<script", "<!--"})
    if (head.rfind(tag, 0) == 0) return true;
  return false;
}

// The order of the tests matters. Content is checked before the html, js and css extensions, so
// when a missing "app.js" is answered with the HTML front page, the type is text/html and not
// text/javascript.
std::string content_type_for(std::string_view path, std::string_view body) {
  std::string_view ext = last_extension(path);
  if (ext == "svg") return "image/svg+xml";
  if (starts_with_html(body)) return "text/html";
  if (body.rfind("<?xml", 0) == 0) return "application/xml";
  if (body.rfind("#!", 0) == 0) return "application/x-sh";
  if (body.rfind("\x89PNG", 0) == 0) return "image/png";
  if (ext == "html") return "text/html";
  if (ext == "js") return "text/javascript";
  if (ext == "css") return "text/css";
  return "text/html";
}

}  // namespace

std::string amend_policy(std::string_view policy, const std::vector<std::string>& script_hashes) {
  std::vector<std::string> directives;
  std::size_t start = 0;
  // Splits at semicolons, trims spaces and drops empty parts. `<=` lets a policy ending in ";" run
  // one last round on an empty part, which substr accepts at the end position.
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    std::string_view part =
        policy.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (!part.empty()) directives.emplace_back(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // Matches the bare name or the name plus a space, so "script-src-elem" is not taken for it.
  auto script = std::find_if(directives.begin(), directives.end(), [](const std::string& d) {
    return d == "script-src" || d.rfind("script-src ", 0) == 0;
  });
  if (script == directives.end()) {
    directives.emplace_back("script-src");
    script = directives.end() - 1;
  }
  // Compares whole space-separated sources, not substrings, and reads the directive afresh on each
  // call, so a hash listed twice is added once. With one hash H, "default-src 'none'; script-src
  // 'self'" becomes "default-src 'none'; script-src 'self' H".
  const auto holds = [&](std::string_view source) {
    std::string_view rest = *script;
    std::size_t pos = 0;
    while (pos < rest.size()) {
      std::size_t next = rest.find(' ', pos);
      if (rest.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos) ==
          source)
        return true;
      if (next == std::string_view::npos) break;
      pos = next + 1;
    }
    return false;
  };
  if (!holds("'self'")) *script += " 'self'";
  for (const auto& hash : script_hashes)
    if (!holds(hash)) *script += " " + hash;
  std::string out;
  for (const auto& directive : directives) {
    if (!out.empty()) out += "; ";
    out += directive;
  }
  return out;
}

AssetResponse serve_asset(const EmbeddedFiles& files, std::string_view request_path,
                          std::string_view configured_policy) {
  // The path is cut before it is decoded, so an encoded "%3F" stays part of the file name instead
  // of starting a query.
  std::string_view path = request_path;
  std::size_t cut = path.find_first_of("?#");
  if (cut != std::string_view::npos) path = path.substr(0, cut);
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string decoded = utf8_lossy(percent_decode(path));
  std::string_view trimmed = decoded;
  if (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
  std::string plain_path = trimmed.empty() ? std::string("index.html") : std::string(trimmed);
  std::string key = plain_path.front() == '/' ? plain_path : "/" + plain_path;

  AssetResponse response;
  std::optional<std::string> body;
  // For "/docs/?x=1" the keys tried are "/docs", "/docs.html", "/docs/index.html" and
  // "/index.html". The last one lets an unknown path load the front page, so 404 is returned only
  // when that is unavailable too.
  for (std::string candidate :
       {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    body = files.get(candidate);
    if (body) {
      response.served_key = candidate;
      break;
    }
  }
  if (!body) {
    response.status = 404;
    response.content_type = "text/plain";
    response.body = "not found";
    return response;
  }
  response.content_type = content_type_for(plain_path, *body);
  const std::string& served = response.served_key;
  // Tests the key that was served, not the requested path, so a page reached through a fallback
  // gets its policy as well.
  if (served.size() >= 5 && served.compare(served.size() - 5, 5, ".html") == 0 &&
      !configured_policy.empty()) {
    response.content_security_policy = amend_policy(configured_policy, files.script_hashes(served));
  }
  response.body = std::move(*body);
  return response;
}

}  // namespace velnor
