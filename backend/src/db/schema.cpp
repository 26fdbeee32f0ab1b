/*
 * Turns a sample of BSON documents into a compact JSON summary of their field paths. A find on a
 * driver thread feeds documents one by one to Analyzer::add, which walks each into per-document
 * counters on the shared trie nodes and merges them once the budgets hold. A refused document ends
 * the sample, and the reply describes the documents merged before it. Nodes, the touched list and
 * the stamp belong to the Analyzer, so walks must run one after another. The awaited entry points
 * check the request and put the blocking work under a time limit.
 */
#include "db/schema.hpp"

#include <algorithm>
#include <boost/asio.hpp>
#include <cstring>
#include <limits>

#include "db/documents.hpp"
#include "db/lifecycle.hpp"
#include "db/read_failures.hpp"
#include "runtime.hpp"

// Every job below is bound to a name before it is awaited: GCC 12 destroys a
// lambda temporary of a co_await expression twice.

namespace velnor::schema {

namespace {

// The names by BSON type code; the codes run from 0x01 to 0x13 plus min key
// (0xFF) and max key (0x7F).
struct TypeTable {
  // Index of each type code in the byte order of the names, or -1.
  std::array<std::int8_t, 256> index{};
  // The names in byte order.
  std::array<std::string_view, kTypeCount> names{};

  // Sorting the names once fixes the index used in the type counters and in the seen_types mask,
  // and it also gives the order in which write_fields prints types. For example "array" gets index
  // 0, "binary" 1 and "boolean" 2. A new type needs a row here and a larger kTypeCount: a row too
  // many does not compile, a row too few leaves an empty name.
  TypeTable() {
    const std::pair<bson_type_t, std::string_view> all[kTypeCount] = {
        {BSON_TYPE_DOUBLE, "double"},
        {BSON_TYPE_UTF8, "string"},
        {BSON_TYPE_DOCUMENT, "object"},
        {BSON_TYPE_ARRAY, "array"},
        {BSON_TYPE_BINARY, "binary"},
        {BSON_TYPE_UNDEFINED, "undefined"},
        {BSON_TYPE_OID, "objectId"},
        {BSON_TYPE_BOOL, "boolean"},
        {BSON_TYPE_DATE_TIME, "date"},
        {BSON_TYPE_NULL, "null"},
        {BSON_TYPE_REGEX, "regex"},
        {BSON_TYPE_DBPOINTER, "dbPointer"},
        {BSON_TYPE_CODE, "javascript"},
        {BSON_TYPE_SYMBOL, "symbol"},
        {BSON_TYPE_CODEWSCOPE, "javascriptWithScope"},
        {BSON_TYPE_INT32, "int32"},
        {BSON_TYPE_TIMESTAMP, "timestamp"},
        {BSON_TYPE_INT64, "long"},
        {BSON_TYPE_DECIMAL128, "decimal128"},
        {BSON_TYPE_MAXKEY, "maxKey"},
        {BSON_TYPE_MINKEY, "minKey"},
    };
    std::array<std::pair<std::string_view, bson_type_t>, kTypeCount> sorted;
    for (std::size_t i = 0; i < kTypeCount; ++i) sorted[i] = {all[i].second, all[i].first};
    // std::string_view compares as unsigned bytes (char_traits<char>).
    std::sort(sorted.begin(), sorted.end());
    index.fill(-1);
    for (std::size_t i = 0; i < kTypeCount; ++i) {
      names[i] = sorted[i].first;
      index[static_cast<std::uint8_t>(sorted[i].second)] = static_cast<std::int8_t>(i);
    }
  }
};

// Built on first use, so the constants below can read it during static initialization whatever the
// order in which source files are initialized.
const TypeTable& types() {
  static const TypeTable table;
  return table;
}

const std::int8_t kArrayType = types().index[BSON_TYPE_ARRAY];
const std::int8_t kObjectType = types().index[BSON_TYPE_DOCUMENT];

// A path whose text cannot be written (a name that is not UTF-8).
constexpr std::size_t kNoText = std::numeric_limits<std::size_t>::max();

// Lengths of the fixed JSON text that write_fields prints per step. They have to change together
// with the literals there, or the path text budget no longer measures what is written.
constexpr std::size_t kFieldStepBytes = 26;    // {"type":"field","name":""}
constexpr std::size_t kElementStepBytes = 18;  // {"type":"element"}

// Running figures over array lengths. min and max mean something only when count is above 0; empty
// arrays do count, with length 0.
struct ArrayLengths {
  std::uint64_t count = 0;
  std::uint64_t min = 0;
  std::uint64_t max = 0;
  std::uint64_t total = 0;

  void record(std::uint64_t n) {
    if (count == 0) {
      min = max = n;
    } else {
      min = std::min(min, n);
      max = std::max(max, n);
    }
    ++count;
    total += n;
  }
  // The two empty cases come first because a min of 0 from an empty side would otherwise win.
  // Merging {count 2, min 1, max 3, total 4} with {count 1, min 5, max 5, total 5} gives {3, 1, 5,
  // 9}.
  void merge(const ArrayLengths& other) {
    if (other.count == 0) return;
    if (count == 0) {
      *this = other;
      return;
    }
    count += other.count;
    total += other.total;
    min = std::min(min, other.min);
    max = std::max(max, other.max);
  }
};

// The escaped length of a name as a JSON string body, or kNoText.
std::size_t escaped_length(std::string_view name) {
  if (!bson_value::valid_utf8(name)) return kNoText;
  std::string out;
  bson_value::append_json_string(out, name);
  // append_json_string adds the two quotes, which kFieldStepBytes already counts.
  return out.size() - 2;
}

}  // namespace

std::string_view stop_word(StopReason reason) {
  switch (reason) {
    case StopReason::SampleLimit:
      return "sampleLimit";
    case StopReason::Exhausted:
      return "exhausted";
    case StopReason::ByteLimit:
      return "byteLimit";
    case StopReason::NodeLimit:
      return "nodeLimit";
    case StopReason::FieldLimit:
      return "fieldLimit";
    case StopReason::PathLimit:
      return "pathLimit";
  }
  return "sampleLimit";
}

// The cast to an unsigned byte lets the min key code, 0xFF, index the table at 255 instead of
// below its start. The returned view refers to a string literal, so it stays valid.
std::string_view type_name(bson_type_t type) {
  const std::int8_t i = types().index[static_cast<std::uint8_t>(type)];
  return i < 0 ? std::string_view() : types().names[static_cast<std::size_t>(i)];
}

// Server code 13 gets the permission text. Code 50 is the server's own report that maxTimeMS ran
// out, so it reads the same as the operation's time limit. The rest goes to the shared
// read-failure texts.
std::string describe(const driver::Error& error) {
  if (error.server_code(13)) return kPermission;
  if (error.server_code(50)) return kTimedOut;
  return read_failures::describe(error, {kFailed, "Could not analyze the schema", {}});
}

// One path of the trie. The merged counts belong to the Analyzer; the
// "this document" members are the observations of the document being
// walked, valid while `stamp` equals the Analyzer's.
struct Node {
  // The parent must outlive the child's removal, since discard reaches through this pointer to
  // unlink the child. Nodes are held by unique_ptr, so their addresses stay put while the node
  // list grows.
  Node* parent = nullptr;
  std::string name;
  bool element = false;
  // Number of steps from the root, which has 0; a node at kMaxSteps gets no children.
  std::size_t steps = 0;
  // The root's path is "[]", hence 2. The field "a" below it takes 2 + 26 + 1 = 29 bytes, and the
  // elements of an array in "a" take 29 + 1 + 18 = 48, the 1 being the comma.
  std::size_t text = 2;       // the path's compact JSON length, or kNoText
  std::vector<Node*> fields;  // by the bytes of their names
  Node* element_child = nullptr;
  // The field child that followed this one in the last object walked (and,
  // on a parent, its first field): documents of one shape find each child
  // with a single comparison.
  Node* next_hint = nullptr;
  Node* first_hint = nullptr;

  std::uint32_t documents = 0;
  std::uint64_t occurrences = 0;
  // Objects met at this path. It is the denominator for the missing counts of the field children,
  // and it can differ from occurrences when the path also holds other types.
  std::uint64_t objects = 0;
  std::array<std::uint64_t, kTypeCount> type_counts{};
  ArrayLengths arrays;

  std::uint64_t stamp = 0;
  // Set when a value was counted here in the current document. The root is touched but holds no
  // value of its own, so it stays unseen.
  bool seen = false;
  std::uint32_t seen_types = 0;
  std::uint64_t seen_occurrences = 0;
  std::uint64_t seen_objects = 0;
  // Left without a reset on purpose: an entry is valid only while its bit in seen_types is set,
  // and count() zeroes it when it sets that bit.
  std::array<std::uint64_t, kTypeCount> seen_type_counts;
  ArrayLengths seen_arrays;
};

// The walk of one document into the trie's "this document" members.
class Observations {
 public:
  enum class Stop { None, NodeLimit, FieldLimit, PathLimit, Malformed };

  // A fresh stamp makes the per-document members of all nodes stale at once, without visiting
  // them. The allowance is what earlier documents left of the value budget.
  Observations(Analyzer& analyzer, std::uint64_t allowance)
      : analyzer_(analyzer),
        stamp_(++analyzer.stamp_),
        allowance_(allowance),
        touched_(analyzer.touched_) {
    touched_.clear();
  }

  // Walks the fields of the object that `fields` iterates (not yet advanced)
  // at `at`, whose field names along the path take `name_bytes`.
  Stop object(bson_iter_t& fields, Node& at, std::size_t name_bytes) {
    touch(at);
    ++at.seen_objects;
    // At the deepest level an object is still counted, but its fields are not walked. The flag is
    // raised only if there was something to skip, so an empty object at step 32 does not mark the
    // result as depth limited.
    if (at.steps >= kMaxSteps) {
      if (bson_iter_next(&fields)) depth_limited_ = true;
      return Stop::None;
    }
    Node* previous = nullptr;
    while (bson_iter_next(&fields)) {
      const std::uint32_t length = bson_iter_key_len(&fields);
      // The sum covers field names from the root down; array steps add nothing to it. Exactly
      // kNameBytesBudget bytes still pass.
      if (name_bytes + length > kNameBytesBudget) return Stop::PathLimit;
      const char* key = bson_iter_key(&fields);
      // The reference picks the slot to be corrected on a miss: the parent's first_hint for the
      // first field, the previous sibling's next_hint afterwards. A wrong guess costs one binary
      // search in field_child and is then remembered for the next document.
      Node*& hint = previous == nullptr ? at.first_hint : previous->next_hint;
      Node* child = hint;
      if (child == nullptr || child->name.size() != length ||
          std::memcmp(child->name.data(), key, length) != 0) {
        child = &field_child(at, std::string_view(key, length));
        hint = child;
      }
      if (Stop stop = value(fields, *child, name_bytes + length); stop != Stop::None) return stop;
      previous = child;
    }
    // bson_iter_next returns false both at the end and on corrupt data; err_off tells the two
    // apart.
    return fields.err_off != 0 ? Stop::Malformed : Stop::None;
  }

  // Counts the value that `it` points at as one value at `at`.
  Stop value(const bson_iter_t& it, Node& at, std::size_t name_bytes) {
    // With 249,990 values already merged the allowance is 10, so the eleventh value of this
    // document stops the walk. The root object itself is not counted, but each nested object,
    // array and element is.
    if (++values_ > allowance_) return Stop::NodeLimit;
    touch(at);
    // Path budgets are charged once per document and path, at the first value. These checks bound
    // a single document; add() then checks the paths that are new to the whole analysis.
    if (!at.seen) {
      if (paths_ == kPathBudget) return Stop::FieldLimit;
      if (at.text == kNoText) return Stop::PathLimit;
      text_ += at.text;
      if (text_ > kPathTextBudget) return Stop::PathLimit;
      at.seen = true;
      ++paths_;
    }
    ++at.seen_occurrences;
    const bson_type_t type = bson_iter_type(&it);
    if (type == BSON_TYPE_ARRAY) {
      count(at, kArrayType);
      bson_iter_t elements;
      if (!bson_iter_recurse(&it, &elements)) return Stop::Malformed;
      std::uint64_t n = 0;
      // Below the depth limit every element is walked into one shared element child, so positions
      // are not kept. At the limit the elements are merely counted, which keeps the array length
      // right.
      if (at.steps < kMaxSteps) {
        while (bson_iter_next(&elements)) {
          ++n;
          if (at.element_child == nullptr) at.element_child = &create(at, std::string_view(), true);
          if (Stop stop = value(elements, *at.element_child, name_bytes); stop != Stop::None)
            return stop;
        }
      } else {
        while (bson_iter_next(&elements)) ++n;
        if (n > 0) depth_limited_ = true;
      }
      if (elements.err_off != 0) return Stop::Malformed;
      // Recorded after the walk, once the length is known and the array has proved well formed.
      at.seen_arrays.record(n);
      return Stop::None;
    }
    if (type == BSON_TYPE_DOCUMENT) {
      count(at, kObjectType);
      bson_iter_t fields;
      if (!bson_iter_recurse(&it, &fields)) return Stop::Malformed;
      return object(fields, at, name_bytes);
    }
    const std::int8_t index = types().index[static_cast<std::uint8_t>(type)];
    if (index < 0) return Stop::Malformed;
    count(at, index);
    return Stop::None;
  }

  const std::vector<Node*>& touched() const { return touched_; }
  std::uint64_t values() const { return values_; }
  bool depth_limited() const { return depth_limited_; }

 private:
  // Resets a node's counters the first time the current document reaches it and lists it for the
  // merge. It has to run before any seen_ member of the node is read or changed.
  void touch(Node& node) {
    if (node.stamp == stamp_) return;
    node.stamp = stamp_;
    node.seen = false;
    node.seen_types = 0;
    node.seen_occurrences = 0;
    node.seen_objects = 0;
    node.seen_arrays = ArrayLengths{};
    touched_.push_back(&node);
  }

  static void count(Node& node, std::int8_t type) {
    const auto i = static_cast<std::size_t>(type);
    // The 21 type indexes fit in this 32-bit mask.
    const std::uint32_t bit = 1u << i;
    if ((node.seen_types & bit) == 0) {
      node.seen_types |= bit;
      node.seen_type_counts[i] = 0;
    }
    ++node.seen_type_counts[i];
  }

  // Finds or inserts a child while keeping the fields sorted by the bytes of their names. The
  // binary search depends on that order, and so does the order of the reply.
  Node& field_child(Node& parent, std::string_view name) {
    auto& fields = parent.fields;
    auto found = std::lower_bound(
        fields.begin(), fields.end(), name,
        [](const Node* node, std::string_view n) { return std::string_view(node->name) < n; });
    if (found != fields.end() && (*found)->name == name) return **found;
    const auto at = found - fields.begin();
    Node& child = create(parent, name, false);
    fields.insert(fields.begin() + at, &child);
    return child;
  }

  // Appends the node to the Analyzer's list but links it nowhere: the caller sets element_child or
  // inserts it into fields. A parent is therefore listed before its children, which discard relies
  // on.
  Node& create(Node& parent, std::string_view name, bool element) {
    auto node = std::make_unique<Node>();
    node->parent = &parent;
    node->name = std::string(name);
    node->element = element;
    node->steps = parent.steps + 1;
    // A name that cannot be written makes the paths below it unwritable too; value() then stops
    // with PathLimit.
    if (parent.text == kNoText) {
      node->text = kNoText;
    } else {
      const std::size_t comma = parent.steps > 0 ? 1 : 0;
      if (element) {
        node->text = parent.text + comma + kElementStepBytes;
      } else {
        const std::size_t body = escaped_length(name);
        node->text = body == kNoText ? kNoText : parent.text + comma + kFieldStepBytes + body;
      }
    }
    Node& made = *node;
    analyzer_.nodes_.push_back(std::move(node));
    return made;
  }

  Analyzer& analyzer_;
  std::uint64_t stamp_;
  std::uint64_t allowance_;
  std::uint64_t values_ = 0;
  std::size_t paths_ = 0;
  std::size_t text_ = 0;
  bool depth_limited_ = false;
  // The Analyzer's, reused from document to document.
  std::vector<Node*>& touched_;
};

// The root is the first node and stands for the document itself; root() expects it there.
Analyzer::Analyzer() { nodes_.push_back(std::make_unique<Node>()); }
Analyzer::~Analyzer() = default;

void Analyzer::discard(std::size_t first_new) {
  // Nodes made for a refused document sit at the end of the list and hold
  // nothing merged; their parents forget them, newest first.
  for (std::size_t i = nodes_.size(); i-- > first_new;) {
    // Going backwards removes children before the parents they point to. Nothing is freed until
    // the resize below, so parent is still valid here.
    Node* node = nodes_[i].get();
    Node* parent = node->parent;
    if (node->element) {
      parent->element_child = nullptr;
    } else {
      auto& fields = parent->fields;
      fields.erase(std::find(fields.begin(), fields.end(), node));
    }
  }
  nodes_.resize(first_new);
  // Any remaining node may hold a hint to a removed one, so the hints are all dropped and learned
  // again.
  for (auto& node : nodes_) node->first_hint = node->next_hint = nullptr;
}

Result<std::optional<StopReason>> Analyzer::add(const bson_t& document, std::uint64_t size) {
  // Returned before the walk begins, so there is nothing to discard.
  if (bytes_ + size > kByteBudget) return std::optional(StopReason::ByteLimit);
  const std::size_t first_new = nodes_.size();
  Observations seen(*this, kValueBudget - values_);
  bson_iter_t fields;
  Observations::Stop stop = Observations::Stop::Malformed;
  // An iterator that cannot be set up leaves stop at Malformed.
  if (bson_iter_init(&fields, &document)) stop = seen.object(fields, root(), 0);

  std::optional<StopReason> refused;
  std::size_t new_paths = 0;
  std::size_t new_text = 0;
  switch (stop) {
    case Observations::Stop::None:
      // A touched node with no merged documents is a path new to the analysis. Known paths were
      // charged when they first appeared, so repeating them costs nothing.
      for (const Node* node : seen.touched()) {
        if (node->seen && node->documents == 0) {
          ++new_paths;
          new_text += node->text;
        }
      }
      if (paths_ + new_paths > kPathBudget) {
        refused = StopReason::FieldLimit;
      } else if (text_ + new_text > kPathTextBudget) {
        refused = StopReason::PathLimit;
      }
      break;
    case Observations::Stop::NodeLimit:
      refused = StopReason::NodeLimit;
      break;
    case Observations::Stop::FieldLimit:
      refused = StopReason::FieldLimit;
      break;
    case Observations::Stop::PathLimit:
      refused = StopReason::PathLimit;
      break;
    case Observations::Stop::Malformed:
      discard(first_new);
      return fail(kFailed);
  }
  if (refused) {
    discard(first_new);
    return refused;
  }

  // From here on nothing refuses the document, so the merge is never left half done. The object
  // count is added before the seen test because the root is unseen, yet its objects are needed for
  // the missing counts of top-level fields.
  for (Node* node : seen.touched()) {
    node->objects += node->seen_objects;
    if (!node->seen) continue;
    ++node->documents;
    node->occurrences += node->seen_occurrences;
    // Visits the set bits from the lowest up, since mask & (mask - 1) clears the lowest: 0b1010
    // yields index 1, then 3. Counters whose bit is clear hold stale values and must not be added.
    for (std::uint32_t mask = node->seen_types; mask != 0; mask &= mask - 1) {
      const int i = __builtin_ctz(mask);
      node->type_counts[static_cast<std::size_t>(i)] +=
          node->seen_type_counts[static_cast<std::size_t>(i)];
    }
    node->arrays.merge(node->seen_arrays);
  }
  paths_ += new_paths;
  text_ += new_text;
  values_ += seen.values();
  depth_limited_ = depth_limited_ || seen.depth_limited();
  ++documents_;
  bytes_ += size;
  return std::optional<StopReason>();
}

namespace {

// Writes the fields below `node` in path order; `path` holds the compact JSON
// of node's path without its closing bracket.
void write_fields(bson_value::JsonWriter& out, const Node& node, std::string& path, bool& first) {
  const auto visit = [&](const Node& child) {
    // A path that no analysed document holds, and so nothing below it.
    if (child.documents == 0) return;
    // The path buffer is shared by the whole recursion: each child appends its step, prints,
    // recurses, and cuts the text back to this mark for its sibling.
    const std::size_t mark = path.size();
    if (node.steps > 0) path.push_back(',');
    if (child.element) {
      path.append(R"({"type":"element"})");
    } else {
      path.append(R"({"type":"field","name":)");
      bson_value::append_json_string(path, child.name);
      path.push_back('}');
    }
    if (!first) out.raw(',');
    first = false;
    out.raw(R"({"path":)");
    out.raw(path);
    out.raw(R"(],"documents":)");
    out.unsigned_integer(child.documents);
    out.raw(R"(,"occurrences":)");
    out.unsigned_integer(child.occurrences);
    out.raw(R"(,"types":{)");
    bool first_type = true;
    for (std::size_t i = 0; i < kTypeCount; ++i) {
      if (child.type_counts[i] == 0) continue;
      if (!first_type) out.raw(',');
      first_type = false;
      out.raw('"');
      out.raw(types().names[i]);
      out.raw(R"(":)");
      out.unsigned_integer(child.type_counts[i]);
    }
    out.raw('}');
    if (child.element) {
      out.raw(R"(,"parentObjects":null,"missing":null)");
    } else {
      // With 10 objects at the parent and 7 occurrences the field is missing 3 times. A name
      // repeated within one object can push occurrences above the object count, so the difference
      // is held at 0 instead of wrapping around. Elements have no such parent count and get null.
      const std::uint64_t parents = node.objects;
      out.raw(R"(,"parentObjects":)");
      out.unsigned_integer(parents);
      out.raw(R"(,"missing":)");
      out.unsigned_integer(parents > child.occurrences ? parents - child.occurrences : 0);
    }
    if (child.arrays.count == 0) {
      out.raw(R"(,"arrays":null})");
    } else {
      out.raw(R"(,"arrays":{"count":)");
      out.unsigned_integer(child.arrays.count);
      out.raw(R"(,"min":)");
      out.unsigned_integer(child.arrays.min);
      out.raw(R"(,"max":)");
      out.unsigned_integer(child.arrays.max);
      out.raw(R"(,"total":)");
      out.unsigned_integer(child.arrays.total);
      out.raw("}}");
    }
    if (!out.failed()) write_fields(out, child, path, first);
    path.resize(mark);
  };
  for (const Node* child : node.fields) {
    visit(*child);
    if (out.failed()) return;
  }
  if (node.element_child != nullptr) visit(*node.element_child);
}

}  // namespace

Result<std::string> Analyzer::reply(std::uint32_t requested, StopReason stop,
                                    std::size_t limit) const {
  std::string text;
  StringSink sink(text, limit, kTooLarge);
  bson_value::JsonWriter out(sink);
  out.raw(R"({"requested":)");
  out.unsigned_integer(requested);
  out.raw(R"(,"sampled":)");
  out.unsigned_integer(documents_);
  out.raw(R"(,"bytes":)");
  out.unsigned_integer(bytes_);
  out.raw(R"(,"stopReason":")");
  out.raw(stop_word(stop));
  out.raw(R"(","depthLimited":)");
  out.raw(depth_limited_ ? std::string_view("true") : std::string_view("false"));
  out.raw(R"(,"fields":[)");
  // The opening bracket stays in the buffer, while write_fields prints the closing one after each
  // path.
  std::string path = "[";
  bool first = true;
  write_fields(out, root(), path, first);
  out.raw("]}");
  // An overflow of the sink shows up here, so a cut-off text is not returned.
  if (Status done = out.finish(); !done) return fail(kTooLarge);
  return text;
}

namespace {

// Owns the collection handle. Copying is off because two copies would destroy it twice.
struct CollectionHandle {
  CollectionHandle(mongoc_client_t* client, const std::string& database,
                   const std::string& collection)
      : handle(mongoc_client_get_collection(client, database.c_str(), collection.c_str())) {}
  ~CollectionHandle() { mongoc_collection_destroy(handle); }
  CollectionHandle(const CollectionHandle&) = delete;
  CollectionHandle& operator=(const CollectionHandle&) = delete;
  mongoc_collection_t* handle;
};

}  // namespace

Result<std::string> analyze_now(const driver::ClientHandle& client, const std::string& database,
                                const std::string& collection, std::uint32_t sample_size,
                                const std::atomic<bool>& abandoned) {
  // Declared before the collection and the cursor, so it is destroyed after them: both still need
  // the client while they are torn down.
  auto popped = client->pop();
  if (!popped) return fail(describe(popped.error()));
  CollectionHandle coll((*popped)->get(), database, collection);
  bson_t opts = BSON_INITIALIZER;
  BSON_APPEND_INT64(&opts, "limit", sample_size);
  BSON_APPEND_INT32(&opts, "batchSize", kBatchSize);
  BSON_APPEND_INT32(&opts, "maxTimeMS", kServerLimitMs);
  bson_t filter = BSON_INITIALIZER;
  driver::CursorPtr cursor =
      driver::own_cursor(mongoc_collection_find_with_opts(coll.handle, &filter, &opts, nullptr));
  bson_destroy(&opts);

  Analyzer analyzer;
  // Stays in force when the loop ends by count, so a collection holding exactly sample_size
  // documents reports the sample limit rather than exhaustion.
  StopReason stop = StopReason::SampleLimit;
  while (analyzer.documents() < sample_size) {
    // Nobody waits for the answer any more: stop before the next batch.
    if (abandoned.load()) return fail(kTimedOut);
    const bson_t* document = nullptr;
    if (!mongoc_cursor_next(cursor.get(), &document)) {
      // A false result from the cursor means either the end or a failure, and the error document
      // decides which.
      bson_error_t error;
      const bson_t* reply = nullptr;
      if (mongoc_cursor_error_document(cursor.get(), &error, &reply))
        return fail(describe(driver::Error::from(error, reply)));
      stop = StopReason::Exhausted;
      break;
    }
    // The raw length decides before a byte of the document is read.
    if (analyzer.bytes() + document->len > kByteBudget) {
      stop = StopReason::ByteLimit;
      break;
    }
    // The document belongs to the cursor and is valid until the next advance; the analyzer copies
    // the names it keeps.
    auto added = analyzer.add(*document, document->len);
    if (!added) return added.take_error();
    if (*added) {
      stop = **added;
      break;
    }
  }
  return analyzer.reply(sample_size, stop);
}

boost::asio::awaitable<Result<std::string>> analyze(
    std::shared_ptr<const ConnectionLifecycle> lifecycle, std::string id, std::string database,
    std::string collection, std::uint32_t sample_size, std::chrono::steady_clock::duration limit) {
  if (Status valid = documents::validate_request(database, collection, 1); !valid)
    co_return fail(valid.error());
  // Checked before the operation begins, so a bad size does not occupy the connection.
  if (sample_size < 1 || sample_size > kMaxSample) co_return fail(kSampleSize);
  auto body = [database = std::move(database), collection = std::move(collection), sample_size](
                  lifecycle::Client client) -> boost::asio::awaitable<Result<std::string>> {
    // Shared with the job because the driver thread may still be working after this coroutine
    // frame is gone.
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    // Set however the body ends, also when its time limit cuts it off.
    struct Abandon {
      std::shared_ptr<std::atomic<bool>> flag;
      ~Abandon() { flag->store(true); }
    } abandon{abandoned};
    // Copies the names for the same reason: references into the frame could dangle once the time
    // limit cuts it off.
    auto job = [client = std::move(client), database, collection, sample_size, abandoned] {
      return analyze_now(client, database, collection, sample_size, *abandoned);
    };
    co_return co_await runtime::on_driver(std::move(job));
  };
  co_return co_await lifecycle->operation<std::string>(std::move(id), limit, kTimedOut,
                                                       std::move(body));
}

}  // namespace velnor::schema

namespace velnor {

boost::asio::awaitable<Result<std::string>> ConnectionLifecycle::analyze_schema(
    std::string id, std::string database, std::string collection, std::uint32_t sample_size) const {
  // shared_from_this keeps the lifecycle alive during the wait, so the object must be owned by a
  // shared_ptr.
  co_return co_await schema::analyze(shared_from_this(), std::move(id), std::move(database),
                                     std::move(collection), sample_size, schema::kLimit);
}

}  // namespace velnor
