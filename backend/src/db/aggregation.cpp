/*
 * Turns pipeline source text into checked stage documents, ready to run, export or show as JSON.
 * Every text entry point goes through parse(), which reads the text, converts it to BSON once and
 * validates the converted array. Preview and export cut that array down to its first stages, and
 * execution adds a closing $limit. Nothing is kept between calls, and failures come back as Result
 * errors.
 */
#include "db/aggregation.hpp"

#include <exception>

namespace velnor::aggregation {

namespace {

// Two forms of one source: `stages` feeds the JSON output, `converted` is what gets validated and
// cut into documents.
struct Parsed {
  std::vector<BsonValue> stages;
  native::Document converted;  // the stages as one BSON array
};

// `n` counts from 1, as a reader would number the stages.
Error stage_error(std::size_t n, std::string_view what) {
  return fail("stage " + std::to_string(n) + " " + std::string(what));
}

// Declared ahead because validate_array and validate_nested call each other.
Status validate_array(const std::uint8_t* data, std::uint32_t length);

// The iterator must stand on an array. The bytes are read in place from the parent document, so
// that must outlive the call.
Status validate_nested(const bson_iter_t& array) {
  std::uint32_t length = 0;
  const std::uint8_t* data = nullptr;
  bson_iter_array(&array, &length, &data);
  return validate_array(data, length);
}

// Stage numbers restart in each nested pipeline: a bad second stage inside a $facet branch is
// reported as "stage 2", whatever the position of the $facet itself.
Status validate_array(const std::uint8_t* data, std::uint32_t length) {
  bson_t stages;
  bson_iter_t it;
  if (!bson_init_static(&stages, data, length) || !bson_iter_init(&it, &stages)) {
    return fail("invalid pipeline stage");
  }
  // The limit applies to each array by itself, so two $facet branches of 1000 stages each pass.
  if (bson_count_keys(&stages) > kMaxStages) {
    return fail("pipeline cannot contain more than 1000 stages");
  }
  std::size_t n = 0;
  while (bson_iter_next(&it)) {
    ++n;
    if (!BSON_ITER_HOLDS_DOCUMENT(&it)) return stage_error(n, "must be a document");
    bson_iter_t stage;
    bson_iter_recurse(&it, &stage);
    if (!bson_iter_next(&stage)) return stage_error(n, "must contain exactly one operator");
    // A copy looks ahead for a second key, leaving `stage` on the first so its name and value can
    // still be read. {} fails the check before this, {$match: {}, $limit: 1} the one after.
    bson_iter_t rest = stage;
    if (bson_iter_next(&rest)) return stage_error(n, "must contain exactly one operator");
    const std::string_view name(bson_iter_key(&stage), bson_iter_key_len(&stage));
    if (name.empty() || name.front() != '$') return stage_error(n, "requires a $ operator");
    if (name == "$out" || name == "$merge") {
      return fail(std::string(name) +
                  " writes documents and is not supported in read-only aggregation tabs");
    }
    // Each array member of $facet is a pipeline, while $lookup and $unionWith hold one only under
    // "pipeline". A value that is not a document, such as the plain collection name $unionWith
    // accepts, has nothing to descend into.
    const bool facet = name == "$facet";
    const bool lookup = name == "$lookup" || name == "$unionWith";
    if ((facet || lookup) && BSON_ITER_HOLDS_DOCUMENT(&stage)) {
      bson_iter_t member;
      bson_iter_recurse(&stage, &member);
      while (bson_iter_next(&member)) {
        if (!BSON_ITER_HOLDS_ARRAY(&member)) continue;
        if (lookup &&
            std::string_view(bson_iter_key(&member), bson_iter_key_len(&member)) != "pipeline") {
          continue;
        }
        if (auto status = validate_nested(member); !status) return status;
      }
    }
  }
  return {};
}

// The size limit counts bytes and comes before parsing, so oversized text costs no parse.
Result<Parsed> parse(std::string_view source, query::Instant now) {
  if (source.size() > kMaxSourceBytes) return fail("pipeline exceeds the 1 MiB source limit");
  auto value = query::parse_query_expression_at(source, now);
  if (!value) return std::move(value).take_error();
  auto* array = value->get_if<BsonValue::Array>();
  if (!array) return fail("pipeline must be an array of stage documents");
  // Each element converts in order; the first failure is the answer.
  auto converted = native::to_document(*value);
  if (!converted) return std::move(converted).take_error();
  if (auto status = validate_stages(*converted->get()); !status) {
    return std::move(status).take_error();
  }
  // `array` points into `value`, so its elements may be moved out only now that the conversion has
  // read them.
  return Parsed{std::move(array->values), std::move(*converted)};
}

}  // namespace

Status validate_stages(const bson_t& stages) {
  return validate_array(bson_get_data(&stages), stages.len);
}

Result<std::vector<BsonValue>> parse_pipeline_at(std::string_view source, query::Instant now) {
  auto parsed = parse(source, now);
  if (!parsed) return std::move(parsed).take_error();
  return std::move(parsed->stages);
}

Result<std::vector<BsonValue>> parse_pipeline(std::string_view source) {
  return parse_pipeline_at(source, std::chrono::time_point_cast<query::Instant::duration>(
                                       std::chrono::system_clock::now()));
}

// The whole text is validated before the cut, so an error in stage 5 also fails a preview through
// stage 2. A `through` of 0 gives an empty list.
Result<std::vector<native::Document>> export_pipeline(std::string_view source,
                                                      std::optional<std::uint64_t> through) {
  auto parsed = parse(source, std::chrono::time_point_cast<query::Instant::duration>(
                                  std::chrono::system_clock::now()));
  if (!parsed) return std::move(parsed).take_error();
  const std::uint64_t count = parsed->stages.size();
  const std::uint64_t n = through.value_or(count);
  // With three stages, 3 returns them all and 4 is refused. The check also bounds the reserve
  // below.
  if (n > count) return fail("preview stage no longer exists");
  std::vector<native::Document> documents;
  documents.reserve(n);
  bson_iter_t it;
  if (!bson_iter_init(&it, parsed->converted.get())) return fail("invalid pipeline stage");
  while (documents.size() < n && bson_iter_next(&it)) {
    if (!BSON_ITER_HOLDS_DOCUMENT(&it)) return fail("invalid pipeline stage");
    std::uint32_t length = 0;
    const std::uint8_t* data = nullptr;
    bson_iter_document(&it, &length, &data);
    auto document = native::Document::from_bytes(data, length);
    if (!document) return fail("invalid pipeline stage");
    documents.push_back(std::move(*document));
  }
  // An iterator that stops early on malformed data must give an error, not a silently shorter
  // pipeline.
  if (documents.size() != n) return fail("invalid pipeline stage");
  return documents;
}

Result<std::vector<native::Document>> execution_pipeline(std::string_view source,
                                                         std::optional<std::uint64_t> through,
                                                         std::uint32_t limit) {
  if (limit == 0 || limit > kMaxLimit) return fail("output limit must be between 1 and 10000");
  auto stages = export_pipeline(source, through);
  if (!stages) return std::move(stages).take_error();
  // Placed last, the limit caps what the chosen stages produce; a smaller $limit in the user's own
  // text still holds.
  native::Document stage;
  bson_append_int64(stage.get(), "$limit", -1, static_cast<std::int64_t>(limit));
  stages->push_back(std::move(stage));
  return stages;
}

native::Document to_array(const std::vector<native::Document>& stages) {
  native::Document array;
  // Room for the ten digits of the largest 32-bit index and the NUL. `key` may point here or to
  // libbson's own constant strings, so it is used before the next round.
  char buffer[16];
  for (std::size_t i = 0; i < stages.size(); ++i) {
    const char* key;
    const std::size_t length =
        bson_uint32_to_string(static_cast<std::uint32_t>(i), &key, buffer, sizeof buffer);
    bson_append_document(array.get(), key, static_cast<int>(length), stages[i].get());
  }
  return array;
}

// Skipped stages make the result shorter, so an index here need not match one in `stages`.
std::vector<std::string> stage_names(const std::vector<native::Document>& stages) {
  std::vector<std::string> names;
  names.reserve(stages.size());
  for (const auto& stage : stages) {
    bson_iter_t it;
    if (bson_iter_init(&it, stage.get()) && bson_iter_next(&it)) {
      names.emplace_back(bson_iter_key(&it), bson_iter_key_len(&it));
    }
  }
  return names;
}

Result<std::string> parse_aggregation_command(std::string source) {
  try {
    auto stages = parse_pipeline(source);
    if (!stages) return std::move(stages).take_error();
    return bson_value::list_to_json(*stages);
  } catch (const std::exception&) {
    // Only allocation failure can throw here; nothing may cross the bridge.
    return fail("could not validate pipeline");
  }
}

}  // namespace velnor::aggregation
