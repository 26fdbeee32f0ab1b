// An empty set of front-end files for the link probe: the program linked with
// this in place of the generated files loads exactly the shared libraries the
// program itself loads, before the front end (which lists them in its licence
// notices) is built.
#include "embedded_files.hpp"

namespace velnor::assets {

const StoredFile kFiles[] = {{"", nullptr, 0}};
const std::size_t kFileCount = 0;
const std::string_view kScriptHashes[] = {""};
const std::size_t kScriptHashCount = 0;
alignas(16) const unsigned char kWindowIcon[65536] = {};

}  // namespace velnor::assets
