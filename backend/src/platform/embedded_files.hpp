// The front end's build output, linked into the executable as brotli streams,
// and the request-path rules by which the web view's asset requests find them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor::assets {

struct StoredFile {
  std::string_view key;
  const unsigned char* data;
  std::size_t size;
};

// Defined by the generated source of the build.
extern const StoredFile kFiles[];
extern const std::size_t kFileCount;
extern const std::string_view kScriptHashes[];
extern const std::size_t kScriptHashCount;
extern const unsigned char kWindowIcon[65536];

}  // namespace velnor::assets

namespace velnor {

class EmbeddedFiles {
 public:
  // Decoded bytes of the file under `key`, or nothing when the key is unknown
  // or its stream does not decode. Decoded per call: no copy is kept.
  std::optional<std::string> get(std::string_view key) const;
  // Script hashes of an HTML page: the global list and the page's own (none).
  std::vector<std::string> script_hashes(std::string_view key) const;
  std::vector<std::string> keys() const;
};

// Decodes one complete brotli stream; nothing when it is not valid.
std::optional<std::string> brotli_decode(const unsigned char* data, std::size_t size);

struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  std::string served_key;
  std::optional<std::string> content_security_policy;
};

// Answers a request path of the asset scheme: the path of the address (query
// and fragment are dropped here too), percent-encoded as it arrived.
AssetResponse serve_asset(const EmbeddedFiles& files, std::string_view request_path,
                          std::string_view configured_policy);

// Adds 'self' and the hashes to the policy's "script-src" directive (creating
// it when absent); the other directives stay as they are.
std::string amend_policy(std::string_view policy, const std::vector<std::string>& script_hashes);

}  // namespace velnor
