// Pipeline text to validated stages: accepted pipelines with their exact
// stages, refusals with their exact texts in the order that decides them,
// and the prefixes and limit of preview and execution pipelines.
#include "db/aggregation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velnor {
namespace {

const query::Instant kNow = std::chrono::sys_days{std::chrono::year{2024} / 5 / 10};

std::string parsed(std::string_view source) {
  auto stages = aggregation::parse_pipeline_at(source, kNow);
  return stages ? bson_value::list_to_json(*stages) : "ERROR: " + stages.error();
}

std::string relaxed(const native::Document& document) {
  char* json = bson_as_relaxed_extended_json(document.get(), nullptr);
  std::string out = json;
  bson_free(json);
  return out;
}

std::string stages_of(const Result<std::vector<native::Document>>& stages) {
  if (!stages) return "ERROR: " + stages.error();
  std::string out;
  for (const auto& stage : *stages) out += relaxed(stage) + ";";
  return out;
}

std::string repeat(std::string_view stage, std::size_t count) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ",";
    out += stage;
  }
  return out + "]";
}

TEST(Aggregation, AcceptedPipelinesGiveTheirStages) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[]", "[]"},
      {"[{$match: {a: 1}}]",
       R"([{"type":"object","fields":[{"name":"$match","value":{"type":"object","fields":[)"
       R"({"name":"a","value":{"type":"int32","value":1}}]}}]}])"},
      {"[{$limit: 1}, {$count: 'n'}]",
       R"([{"type":"object","fields":[{"name":"$limit","value":{"type":"int32","value":1}}]},)"
       R"({"type":"object","fields":[{"name":"$count","value":{"type":"string","value":"n"}}]}])"},
      // The operator alone, and any name that begins with "$", pass.
      {"[{$: 1}]",
       R"([{"type":"object","fields":[{"name":"$","value":{"type":"int32","value":1}}]}])"},
      // Upper case is not the writing operator.
      {"[{$OUT: 'c'}]",
       R"([{"type":"object","fields":[{"name":"$OUT","value":{"type":"string","value":"c"}}]}])"},
      // The same operator twice is one operator after conversion; the parsed
      // stage keeps both fields.
      {"[{$limit: 1, $limit: 2}]",
       R"([{"type":"object","fields":[{"name":"$limit","value":{"type":"int32","value":1}},)"
       R"({"name":"$limit","value":{"type":"int32","value":2}}]}])"},
      // A date shortcut resolves at the moment of the call.
      {"[{$match: {d: #today}}]",
       R"([{"type":"object","fields":[{"name":"$match","value":{"type":"object","fields":[)"
       R"({"name":"d","value":{"type":"date","iso":"2024-05-10T00:00:00Z"}}]}}]}])"},
  };
  for (const auto& [source, json] : cases) EXPECT_EQ(parsed(source), json) << source;

  // Nested pipelines that are not arrays, or not pipelines, are not looked into.
  for (const char* source : {
           "[{$lookup: {from: 'c', pipeline: 5}}]",
           "[{$unionWith: 'other'}]",
           "[{$facet: 'x'}]",
           "[{$facet: {a: 1, b: [{$match: {}}]}}]",
           "[{$lookup: {from: 'c', as: 'x', other: [1]}}]",
       }) {
    EXPECT_EQ(parsed(source).rfind("ERROR", 0), std::string::npos) << source;
  }
}

TEST(Aggregation, RefusalsAreExact) {
  const std::string kWrites =
      " writes documents and is not supported in read-only aggregation tabs";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{$match: {}}", "pipeline must be an array of stage documents"},
      {"5", "pipeline must be an array of stage documents"},
      {"[{}]", "stage 1 must contain exactly one operator"},
      {"[1]", "stage 1 must be a document"},
      {"[{$match: {}}, [1]]", "stage 2 must be a document"},
      {"[{match: {}}]", "stage 1 requires a $ operator"},
      {"[{'': 1}]", "stage 1 requires a $ operator"},
      {"[{$match: {}, $limit: 1}]", "stage 1 must contain exactly one operator"},
      {"[{$match: {}}, {$out: 'c'}]", "$out" + kWrites},
      {"[{$merge: {into: 'c'}}, {$bad: 1}]", "$merge" + kWrites},
      {"[{$facet: {a: [{$match: {}}], b: [{$merge: 'c'}]}}]", "$merge" + kWrites},
      {"[{$lookup: {from: 'c', pipeline: [{$out: 'x'}], as: 'y'}}]", "$out" + kWrites},
      {"[{$unionWith: {coll: 'c', pipeline: [{$facet: {a: [{$out: 'x'}]}}]}}]", "$out" + kWrites},
      // Numbered within the nested pipeline.
      {"[{$match: {}}, {$lookup: {from: 'c', pipeline: [{$match: {}}, 2], as: 'y'}}]",
       "stage 2 must be a document"},
      // The first fault in stage order wins; nested before the next outer stage.
      {"[{$facet: {a: [{}]}}, {$out: 'c'}]", "stage 1 must contain exactly one operator"},
      // Conversion comes before every structural check.
      {"[{$match: {d: Long('1.5')}}, {}]", "Long must be a signed 64-bit integer"},
      {"[{$match: {d: ObjectId('xyz')}}]",
       "ObjectId must contain exactly 24 hexadecimal characters"},
      {"[{$match: {a: 1}}", "ERROR?"},
  };
  for (const auto& [source, error] : cases) {
    const std::string result = parsed(source);
    if (error == "ERROR?") {
      EXPECT_EQ(result.rfind("ERROR: ", 0), 0u) << source;  // the parser's own message
    } else {
      EXPECT_EQ(result, "ERROR: " + error) << source;
    }
  }
}

TEST(Aggregation, LimitsOnSizeAndStageCount) {
  // Exactly 1 MiB is parsed; one byte more is refused before parsing, even
  // when the text is malformed too.
  std::string exact = "[{$match: {s: '";
  exact += std::string(aggregation::kMaxSourceBytes - exact.size() - 4, 'x');
  exact += "'}}]";
  ASSERT_EQ(exact.size(), aggregation::kMaxSourceBytes);
  EXPECT_EQ(parsed(exact).rfind("ERROR", 0), std::string::npos);
  EXPECT_EQ(parsed(exact + " "), "ERROR: pipeline exceeds the 1 MiB source limit");
  EXPECT_EQ(parsed(std::string(aggregation::kMaxSourceBytes + 1, '{')),
            "ERROR: pipeline exceeds the 1 MiB source limit");

  EXPECT_EQ(parsed(repeat("{$skip: 0}", 1000)).rfind("ERROR", 0), std::string::npos);
  const std::string kCount = "ERROR: pipeline cannot contain more than 1000 stages";
  EXPECT_EQ(parsed(repeat("{$skip: 0}", 1001)), kCount);
  // Counted before any stage is looked at.
  EXPECT_EQ(parsed("[1," + repeat("{$skip: 0}", 1000).substr(1)), kCount);
  EXPECT_EQ(parsed("[{$facet: {a: " + repeat("{$skip: 0}", 1001) + "}}]"), kCount);
  // But an element that cannot be converted is reported first.
  EXPECT_EQ(parsed("[{$match: {l: Long('x')}}," + repeat("{$skip: 0}", 1000).substr(1)),
            "ERROR: Long must be a signed 64-bit integer");
}

TEST(Aggregation, ExportAndExecutionPipelines) {
  const std::string source = "[{$match: {a: 1}}, {$skip: 2}, {$project: {a: 1}}]";
  const std::vector<std::tuple<std::optional<std::uint64_t>, std::string>> exports = {
      {std::nullopt, R"({ "$match" : { "a" : 1 } };{ "$skip" : 2 };{ "$project" : { "a" : 1 } };)"},
      {3, R"({ "$match" : { "a" : 1 } };{ "$skip" : 2 };{ "$project" : { "a" : 1 } };)"},
      {1, R"({ "$match" : { "a" : 1 } };)"},
      {0, ""},
      {4, "ERROR: preview stage no longer exists"},
  };
  for (const auto& [through, out] : exports) {
    EXPECT_EQ(stages_of(aggregation::export_pipeline(source, through)), out);
  }

  auto executed = aggregation::execution_pipeline(source, 1, 5);
  ASSERT_TRUE(executed.ok());
  ASSERT_EQ(executed->size(), 2u);
  EXPECT_EQ(aggregation::stage_names(*executed), (std::vector<std::string>{"$match", "$limit"}));
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init_find(&it, (*executed)[1].get(), "$limit"));
  EXPECT_TRUE(BSON_ITER_HOLDS_INT64(&it));  // an Int64, not an Int32
  EXPECT_EQ(bson_iter_int64(&it), 5);

  EXPECT_EQ(stages_of(aggregation::execution_pipeline("[]", std::nullopt, 5)),
            R"({ "$limit" : 5 };)");
  EXPECT_EQ(stages_of(aggregation::execution_pipeline(source, 0, 10000)),
            R"({ "$limit" : 10000 };)");
  // The limit is checked before anything else, even a broken text.
  for (std::uint32_t limit : {0u, 10001u}) {
    EXPECT_EQ(stages_of(aggregation::execution_pipeline("[{", std::nullopt, limit)),
              "ERROR: output limit must be between 1 and 10000");
  }
  EXPECT_EQ(stages_of(aggregation::execution_pipeline("[{$out: 'x'}]", std::nullopt, 1)),
            "ERROR: $out writes documents and is not supported in read-only aggregation tabs");

  auto array = aggregation::to_array(*executed);
  EXPECT_EQ(relaxed(array), R"({ "0" : { "$match" : { "a" : 1 } }, "1" : { "$limit" : 5 } })");
}

TEST(Aggregation, CommandAnswersJsonOrTheText) {
  auto ok = aggregation::parse_aggregation_command("[{$match: {a: 1}}]");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok,
            R"([{"type":"object","fields":[{"name":"$match","value":{"type":"object","fields":[)"
            R"({"name":"a","value":{"type":"int32","value":1}}]}}]}])");
  EXPECT_EQ(aggregation::parse_aggregation_command("{}").error(),
            "pipeline must be an array of stage documents");
}

// Exponents at the very ends of the 64-bit range read like their neighbours:
// too large is not finite, too small is zero.
TEST(Aggregation, NumbersWithExtremeExponentsAnswerLikeTheirNeighbours) {
  const std::string not_finite = "Double must be finite for JSON transport";
  const std::string zero =
      R"([{"type":"object","fields":[{"name":"$match","value":{"type":"object","fields":[)"
      R"({"name":"a","value":{"type":"double","value":0.0}}]}}]}])";
  struct Case {
    std::string number;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"1e9223372036854775806", not_finite},
      {"1e9223372036854775807", not_finite},
      {"1e9223372036854775808", not_finite},
      {"123e9223372036854775805", not_finite},
      {"0.01e-9223372036854775807", zero},
      {"0.01e-9223372036854775808", zero},
      {"0.01e-9223372036854775809", zero},
      {"Double('1e9223372036854775806')", not_finite},
      {"Double('1e9223372036854775807')", not_finite},
      {"Double('1e9223372036854775808')", not_finite},
      {"Double('0.01e-9223372036854775808')", zero},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    auto answer = aggregation::parse_aggregation_command("[{$match: {a: " + c.number + "}}]");
    EXPECT_EQ(answer.ok() ? *answer : answer.error(), c.answer);
  }
}

}  // namespace
}  // namespace velnor
