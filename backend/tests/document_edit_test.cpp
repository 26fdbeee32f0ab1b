// The document-edit gate (limits, nesting, names, shape), the unchanged-
// original filter with its size bounds and the immutable _id, and the insert
// rules (namespaces, the prepared _id, outcomes). Pure functions: no server.
#include "db/document_edit.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "bridge/dispatcher.hpp"
#include "db/document_insert.hpp"
#include "db/query.hpp"

namespace velnor {
namespace {

namespace de = document_edit;
namespace di = document_insert;

// Gives the empty string for success, so the tables below can hold "" for input that must be
// accepted and compare both kinds of outcome in one line.
template <typename T>
std::string error_of(const Result<T>& result) {
  return result ? "" : result.error();
}

// A fixed midnight UTC. Both the gate and the plain parser get it, so a source that depends on the
// current time, such as #today, gives equal values however long the test runs.
const query::Instant kNow = std::chrono::sys_days{std::chrono::year{2026} / 12 / 13};

// `levels` objects {a: …} (or arrays) around `inner`, written as source text.
std::string nested_source(int levels, char open = '{', std::string_view inner = "1") {
  std::string text;
  // Three levels give "{a: {a: {a: 1}}}". The levels are all of one kind; a mixed case wraps the
  // result in its own "{a: …}", which adds one level.
  for (int i = 0; i < levels; ++i) text += open == '{' ? "{a: " : "[";
  text += inner;
  for (int i = 0; i < levels; ++i) text += open == '{' ? "}" : "]";
  return text;
}

// A value whose innermost scalar sits at `depth` (the value itself at 0).
BsonValue nested_value(int depth, bool arrays) {
  BsonValue value = BsonValue::Int32{1};
  for (int i = 0; i < depth; ++i) {
    // Built from the inside out, so the last turn makes the outermost value. That one is an object
    // even when arrays are asked for, because the gate refuses a top-level array for its shape and
    // the depth would go untested. Depth 3 with arrays gives {a: [[1]]}.
    if (arrays && i + 1 < depth) {
      BsonValue::Array array;
      array.values.push_back(std::move(value));
      value = std::move(array);
    } else {
      BsonValue::Object object;
      object.fields.push_back({"a", std::move(value)});
      value = std::move(object);
    }
  }
  return value;
}

BsonValue object(std::vector<BsonField> fields) { return BsonValue::Object{std::move(fields)}; }
BsonValue text(std::string s) { return BsonValue::String{std::move(s)}; }

// Uses the plain query parser and not the gate, so tests can hand over values the gate must
// refuse, such as an array or a repeated name. A source that fails to parse fails the test and
// yields a default value, so the caller can go on.
BsonValue parse(const std::string& source) {
  auto value = query::parse_query_expression_at(source, kNow);
  EXPECT_TRUE(value) << source << ": " << error_of(value);
  return value ? std::move(*value) : BsonValue{};
}

// Canonical form spells out number types, so an int32 1 and a double 1.0 give different text. The
// driver allocates the string; it is copied before bson_free releases it.
std::string canonical(const bson_t& document) {
  size_t length = 0;
  char* json = bson_as_canonical_extended_json(&document, &length);
  std::string out(json, length);
  bson_free(json);
  return out;
}

TEST(DocumentEdit, SourceTextLimitsNestingNamesAndShape) {
  std::string exact = "{a: 1}";
  // Trailing blanks bring the text to the limit without changing what it parses to, so the size
  // alone separates this case from the next.
  exact.resize(de::kSourceLimit, ' ');
  std::string over = exact + " ";
  // Too long and also not parsable: the expected size error, not the syntax error, shows that the
  // length is checked first.
  std::string over_unparsable = "{" + std::string(de::kSourceLimit, '!');
  std::string many_nulls = "{a: [";
  while (many_nulls.size() < 2'000'000) many_nulls += "null,";
  // About 400,000 nulls at five source bytes each make 2 MB, well under the source limit. At more
  // than about 10.5 bytes per null the tagged JSON passes 4 MiB, so only the second size check can
  // refuse it. The last null has no comma after it.
  many_nulls += "null]}";
  struct Case {
    std::string name, source;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"4,194,304 bytes", exact, ""},
      {"4,194,305 bytes", over, de::kSourceTooLarge},
      {"too long is not parsed", over_unparsable, de::kSourceTooLarge},
      // 128 levels of arrays and objects, the document counted, as an import
      // writes them; a scalar or a constructor inside the innermost one does
      // not count as a level.
      {"128 objects", nested_source(128), ""},
      {"129 objects", nested_source(129), de::kInvalid},
      {"an object and 127 arrays", "{a: " + nested_source(127, '[') + "}", ""},
      {"an object and 128 arrays", "{a: " + nested_source(128, '[') + "}", de::kInvalid},
      {"a constructor in the 128th object",
       nested_source(128, '{', "ObjectId('5f1b2c3d4e5f607182930a4b')"), ""},
      {"a constructor in the 129th object",
       nested_source(129, '{', "ObjectId('5f1b2c3d4e5f607182930a4b')"), de::kInvalid},
      {"a million brackets", std::string(1'000'000, '['), de::kInvalid},
      {"a name twice in one object", "{a: 1, b: 2, a: 3}", de::kInvalid},
      {"a name in two objects", "{x: {a: 1}, y: {a: 2}, a: 3}", ""},
      {"names differing in case", "{a: 1, A: 2}", ""},
      {"a NUL in a name", "{'a\\u0000b': 1}", de::kInvalid},
      {"not parsable", "{a: }", de::kInvalid},
      // A constructor word without a position to point at is named.
      {"unknown constructor", "{a: Code('x')}", "unsupported BSON constructor Code"},
      {"an array", "[1, 2]", de::kNotObject},
      {"a number", "5", de::kNotObject},
      {"an empty object", "{}", ""},
      {"short source, JSON over 4 MiB", many_nulls, de::kJsonTooLarge},
  };
  for (const auto& c : cases) {
    // Covers both directions: an accepted source must give no error, and a refused one must give
    // exactly the listed text, which also fixes which check wins when several would fail.
    EXPECT_EQ(error_of(de::parse_document_edit_at(c.source, kNow)), c.error) << c.name;
  }
}

TEST(DocumentEdit, ValuesFromThePageGoThroughTheSameChecks) {
  // The JSON measure counts the compact tagged form to the byte.
  const std::size_t frame = bson_value::to_json(object({{"s", text("")}})).size();
  // The letter x needs no escape in JSON, so each one adds exactly one byte to the frame measured
  // with an empty string. The size asked for must be at least that of the frame.
  const auto padded = [&](std::size_t json_size) {
    return object({{"s", text(std::string(json_size - frame, 'x'))}});
  };
  ASSERT_EQ(bson_value::to_json(padded(de::kJsonLimit)).size(), de::kJsonLimit);

  BsonValue repeated = object({{"a", BsonValue::Int32{1}}});
  for (int i = 0; i < 40; ++i)
    repeated.get_if<BsonValue::Object>()->fields.push_back(
        {"n" + std::to_string(i), BsonValue::Null{}});
  // The two "a" fields stand first and last among 42, with n0 to n39 between them, so a check that
  // only compares neighbours would miss the repeat.
  repeated.get_if<BsonValue::Object>()->fields.push_back({"a", BsonValue::Int32{2}});

  struct Case {
    std::string name;
    BsonValue value;
    const char* error;
  };
  std::vector<Case> cases;
  cases.push_back({"scalar at depth 128", nested_value(128, false), ""});
  cases.push_back({"scalar at depth 129", nested_value(129, false), de::kInvalid});
  cases.push_back({"arrays to depth 128", nested_value(128, true), ""});
  cases.push_back({"arrays to depth 129", nested_value(129, true), de::kInvalid});
  cases.push_back({"JSON of exactly 4 MiB", padded(de::kJsonLimit), ""});
  cases.push_back({"JSON one byte over", padded(de::kJsonLimit + 1), de::kJsonTooLarge});
  cases.push_back(
      {"a 16 MiB original", object({{"s", text(std::string(16u << 20, 'x'))}}), de::kJsonTooLarge});
  cases.push_back({"a repeated name among many", std::move(repeated), de::kInvalid});
  // The explicit length of 3 is needed: built from the literal alone, the name would end at the
  // NUL and be a plain "a".
  cases.push_back(
      {"a NUL in a name", object({{std::string("a\0b", 3), BsonValue::Null{}}}), de::kInvalid});
  cases.push_back({"a bad ObjectId", object({{"_id", BsonValue::ObjectId{"zz"}}}), de::kInvalid});
  // Not an object either, but the bad id is reported, so the contents of a value are checked
  // before its shape. The valid string below gets the shape error.
  cases.push_back({"a bad ObjectId alone", BsonValue::ObjectId{"zz"}, de::kInvalid});
  cases.push_back({"a string", text("x"), de::kNotObject});
  for (auto& c : cases) {
    // The value is moved out of the table, so a case can be used once; only its name and error
    // remain for the message.
    EXPECT_EQ(error_of(de::document(std::move(c.value))), c.error) << c.name;
  }
}

TEST(DocumentEdit, ParsedValueIsReturnedAsTheParserMadeIt) {
  const std::string source =
      "{z: 1.0, a: Long('5'), d: #today, n: {y: [1, 2.50]}, k: Decimal128('1.10')}";
  auto value = de::parse_document_edit_at(source, kNow);
  ASSERT_TRUE(value) << value.error();
  // Compares with the plain parser's result for the same source and the same instant: the gate may
  // refuse a value, but must not alter it.
  EXPECT_EQ(*value, parse(source));
  // 1.0 stays a double; the driver form would not change that either, but
  // field order and number forms are the parser's, not a round trip's.
  EXPECT_EQ(
      bson_value::to_json(*value).rfind(
          R"({"type":"object","fields":[{"name":"z","value":{"type":"double","value":1.0}},)", 0),
      0u);
}

// Runs the command through the dispatcher with no state or other context, which parsing does not
// need. The expected strings are the whole envelope. Among the refused numbers, 9007199254740993
// is 2^53 + 1, the first whole number a double cannot hold.
TEST(DocumentEdit, ParseCommandAnswersTheValueOrTheText) {
  bridge::Dispatcher dispatcher(nullptr, nullptr, bridge::all_bodies());
  const auto call = [&](const std::string& source) {
    boost::json::object args;
    args["source"] = source;
    bridge::Answer answer;
    // The callback writes to a local variable by reference, which works only because the command
    // answers before dispatch returns. Were it to answer later, the envelope would be made from an
    // empty answer and the reference would dangle.
    dispatcher.dispatch("parse_document_edit", args, [&](bridge::Answer a) { answer = a; });
    return bridge::envelope(answer);
  };
  // Synchronous: answered before dispatch returns.
  EXPECT_EQ(call("{a: 1}"), R"({"ok":true,"value":{"type":"object","fields":[{"name":"a","value":)"
                            R"({"type":"int32","value":1}}]}})");
  EXPECT_EQ(call("{a: 1, a: 2}"), R"({"ok":false,"error":"invalid BSON document edit"})");
  // A position would point into text the dialog may have wrapped: syntax
  // errors keep the one text, while a shell-only constructor says what to write.
  EXPECT_EQ(call("{a: }"), R"({"ok":false,"error":"invalid BSON document edit"})");
  // The raw string needs the delimiter x because the expected text itself contains a closing
  // parenthesis followed by a quote, which would end a plain one.
  EXPECT_EQ(
      call("{a: NumberLong(2)}"),
      R"x({"ok":false,"error":"unsupported BSON constructor NumberLong; write Long(\"2\")"})x");
  EXPECT_EQ(call("{a: Foo(1)}"), R"({"ok":false,"error":"unsupported BSON constructor Foo"})");
  // A number a double would round says what to write instead, without a position.
  for (const char* source : {"{a: 9007199254740993}", "{f: 1.5e300}"})
    EXPECT_EQ(call(source),
              R"({"ok":false,"error":"numeric literal exceeds the safe integer range; )"
              R"(use Long or Decimal128, or explicit Double for intentional )"
              R"(floating-point conversion"})")
        << source;
  EXPECT_EQ(call(std::string(de::kSourceLimit + 1, ' ')),
            R"({"ok":false,"error":"document edit exceeds the 4 MiB source limit"})");
}

TEST(DocumentEdit, GoldenFilter) {
  auto original = de::document(
      parse("{_id: 7, n: {x: 1.5, d: Decimal128('1.10'), a: [1, 'x'], e: {}, z: []}}"));
  ASSERT_TRUE(original);
  auto filter = de::original_filter(*original->get());
  ASSERT_TRUE(filter) << filter.error();
  // Written out by hand from the rule: an equal _id, an equal whole document,
  // then one "$let" level per value with its own "editValue".
  const auto let = [](const std::string& path, const std::string& literal,
                      const std::string& terms) {
    // One level: bind the value to "editValue", compare its type with the literal's, and only if
    // they match require all the terms. Without terms the "$and" list is empty and therefore true,
    // so the type alone decides. The doubled blank this leaves is how the driver prints an empty
    // array.
    return R"({ "$let" : { "vars" : { "editValue" : )" + path +
           R"( }, "in" : { "$cond" : [ { "$eq" : [ { "$type" : "$$editValue" }, { "$type" : { "$literal" : )" +
           literal + R"( } } ] }, { "$and" : [ )" + terms + R"( ] }, false ] } } })";
  };
  // The name is wrapped in "$literal" so that a name starting with "$" is not read as an
  // expression.
  const auto field = [](const std::string& name) {
    return R"({ "$getField" : { "field" : { "$literal" : ")" + name +
           R"(" }, "input" : "$$editValue" } })";
  };
  const auto element = [](int i) {
    return R"({ "$arrayElemAt" : [ "$$editValue", { "$numberInt" : ")" + std::to_string(i) +
           R"(" } ] })";
  };
  // Comparing as text tells apart numbers that are equal but written differently: Decimal128 1.10
  // and 1.1 pass "$eq" but not this. Here it is added for the double and the decimal, not for the
  // int32 values or the string.
  const auto as_text = [](const std::string& literal) {
    return R"({ "$eq" : [ { "$toString" : "$$editValue" }, { "$toString" : { "$literal" : )" +
           literal + R"( } } ] })";
  };
  const std::string seven = R"({ "$numberInt" : "7" })";
  const std::string one = R"({ "$numberInt" : "1" })";
  const std::string x = R"({ "$numberDouble" : "1.5" })";
  const std::string d = R"({ "$numberDecimal" : "1.10" })";
  const std::string a = R"([ )" + one + R"(, "x" ])";
  const std::string n =
      R"({ "x" : )" + x + R"(, "d" : )" + d + R"(, "a" : )" + a + R"(, "e" : {  }, "z" : [  ] })";
  const std::string whole = R"({ "_id" : )" + seven + R"(, "n" : )" + n + " }";
  // One term per field, in document order, with the array going one level further down to its
  // elements. The empty object and the empty array have nothing below them, so their levels carry
  // no terms.
  const std::string n_terms =
      let(field("x"), x, as_text(x)) + ", " + let(field("d"), d, as_text(d)) + ", " +
      let(field("a"), a, let(element(0), one, "") + ", " + let(element(1), R"("x")", "")) + ", " +
      let(field("e"), "{  }", "") + ", " + let(field("z"), "[  ]", "");
  // Equality of the whole document is not enough, since "$eq" treats int32 1 and double 1.0 as
  // equal. The nested levels add the type checks that catch such a change.
  const std::string expected =
      R"({ "$expr" : { "$and" : [ { "$eq" : [ "$_id", { "$literal" : )" + seven +
      R"( } ] }, { "$eq" : [ "$$ROOT", { "$literal" : )" + whole + R"( } ] }, )" +
      let(R"("$$ROOT")", whole, let(field("_id"), seven, "") + ", " + let(field("n"), n, n_terms)) +
      " ] } }";
  // An exact comparison of text: a different key order, nesting or number type in the filter fails
  // here even if the server would evaluate it the same way.
  EXPECT_EQ(canonical(*filter->get()), expected);
}

TEST(DocumentEdit, FilterAndPayloadBounds) {
  const auto big = [](std::size_t bytes) { return text(std::string(bytes, 'x')); };
  // Every level repeats the value below it: a 1 MiB string eight objects
  // deep makes a filter of more than 8 MiB.
  BsonValue deep = big(1 << 20);
  // The string is repeated in the literal of each value that contains it: the root, the outer "a",
  // seven more objects and the string itself make ten copies, and the whole-document comparison
  // adds an eleventh, so about 11 MiB.
  for (int i = 0; i < 8; ++i) deep = object({{"a", std::move(deep)}});
  auto deep_doc = de::document(object({{"_id", BsonValue::Int32{1}}, {"a", std::move(deep)}}));
  // The document itself passes the gate, as its JSON is just over 1 MiB; the size error below
  // therefore comes from building the filter.
  ASSERT_TRUE(deep_doc);
  EXPECT_EQ(error_of(de::original_filter(*deep_doc->get())), de::kPayloadTooLarge);

  const auto flat = [&](std::size_t bytes) {
    return object({{"_id", BsonValue::Int32{1}}, {"s", big(bytes)}});
  };
  // About three copies in the filter: 6.6 MiB fits alone, not with the
  // 2.2 MiB replacement.
  EXPECT_EQ(error_of(de::prepare(flat(2'300'000), flat(2'300'000))), de::kPayloadTooLarge);
  auto fits = de::prepare(flat(1'000'000), flat(1'000'000));
  ASSERT_TRUE(fits) << fits.error();
  // The limit applies to the filter and the replacement together. Here that is about three copies
  // of 1,000,000 bytes plus one more, roughly 4 MB.
  EXPECT_LE(fits->filter.get()->len + fits->replacement.get()->len, de::kPayloadLimit);
  // An _id in the replacement does not make up for one missing from the original, which the filter
  // needs to find the document.
  EXPECT_EQ(error_of(de::prepare(object({{"a", BsonValue::Int32{1}}}),
                                 object({{"_id", BsonValue::Int32{1}}}))),
            de::kOriginalWithoutId);
}

TEST(DocumentEdit, IdMustKeepItsValueAndEncoding) {
  const auto save = [](const std::string& original, const std::string& replacement) {
    return error_of(de::prepare(parse(original), parse(replacement)));
  };
  struct Case {
    std::string original, replacement;
    const char* error;
  };
  // The _id must keep its BSON type, its field order at each depth and the written form of its
  // number, not just compare equal. Leaving it out of the replacement counts as a change. A
  // replacement that is itself malformed gets its own error instead of the one about the _id.
  const std::vector<Case> cases = {
      {"{_id: 5, v: 1}", "{_id: 5, v: 2}", ""},
      {"{_id: 5}", "{_id: Long('5')}", de::kIdImmutable},
      {"{_id: 0.0}", "{_id: -0.0}", de::kIdImmutable},
      {"{_id: 1.0}", "{_id: 1}", de::kIdImmutable},
      {"{_id: {a: 1, b: 2}}", "{_id: {b: 2, a: 1}}", de::kIdImmutable},
      {"{_id: {a: {b: [1, {c: 1}]}}}", "{_id: {a: {b: [1, {c: 2}]}}}", de::kIdImmutable},
      {"{_id: {a: {b: [1, {c: 1}]}}}", "{_id: {a: {b: [1, {c: 1}]}}}", ""},
      {"{_id: Decimal128('1.0')}", "{_id: Decimal128('1.00')}", de::kIdImmutable},
      {"{_id: 'a'}", "{x: 'a'}", de::kIdImmutable},
      {"{_id: 'a'}", "{_id: 'a', _id: 'a'}", de::kInvalid},
      {"{_id: 'a'}", "[1]", de::kNotObject},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(save(c.original, c.replacement), c.error) << c.original << " -> " << c.replacement;
  }

  // A NaN equals nothing, not even itself, at any depth; no page value can
  // carry one, so the rule is checked on driver values.
  bson_value_t nan{};
  nan.value_type = BSON_TYPE_DOUBLE;
  nan.value.v_double = std::numeric_limits<double>::quiet_NaN();
  // Both arguments are the same object, so a comparison by address or by bytes would wrongly
  // report them as equal.
  EXPECT_FALSE(*de::same_id(nan, nan));
  bson_t* inner = BCON_NEW("a", BCON_DOUBLE(std::nan("")));
  bson_value_t wrapped{};
  wrapped.value_type = BSON_TYPE_DOCUMENT;
  // Borrows the buffer of `inner` without copying it. `inner` must therefore live until the
  // comparison is done, and `wrapped` must not be destroyed as a value, which would free memory it
  // does not own.
  wrapped.value.v_doc.data = const_cast<std::uint8_t*>(bson_get_data(inner));
  wrapped.value.v_doc.data_len = inner->len;
  EXPECT_FALSE(*de::same_id(wrapped, wrapped));
  bson_destroy(inner);
}

TEST(DocumentInsert, NamespacesTakingInserts) {
  struct Case {
    std::string database, collection;
    const char* error;
  };
  // The internal database names match in any case but only as whole names, so "admins" is
  // accepted. The collection prefix is case-sensitive and includes the dot: "System.views" and
  // "systemviews" are both accepted.
  const std::vector<Case> cases = {
      {"app", "users", ""},
      {"admin", "users", di::kInternalNamespace},
      {"ADMIN", "users", di::kInternalNamespace},
      {"aDmIn", "users", di::kInternalNamespace},
      {"Local", "users", di::kInternalNamespace},
      {"CONFIG", "users", di::kInternalNamespace},
      {"admins", "users", ""},
      {"app", "system.views", di::kInternalNamespace},
      {"app", "System.views", ""},
      {"app", "systemviews", ""},
      {"a.b", "users", "invalid MongoDB database name"},
      {"app", "a$b", "invalid MongoDB collection name"},
  };
  for (const auto& c : cases) {
    const Status status = di::check_namespace(c.database, c.collection);
    EXPECT_EQ(status ? "" : status.error(), c.error) << c.database << "." << c.collection;
  }
}

TEST(DocumentInsert, IdIsSettledBeforeTheWrite) {
  auto fresh = di::prepare("{name: 'a', n: 1}");
  ASSERT_TRUE(fresh) << fresh.error();
  bson_iter_t it;
  // A generated _id is placed before the typed fields, so it must be the first key.
  ASSERT_TRUE(bson_iter_init(&it, fresh->document.get()) && bson_iter_next(&it));
  EXPECT_STREQ(bson_iter_key(&it), "_id");
  EXPECT_EQ(bson_iter_type(&it), BSON_TYPE_OID);
  const auto* id = fresh->inserted_id.get_if<BsonValue::ObjectId>();
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(id->value.size(), 24u);
  EXPECT_EQ(id->value.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The id reported to the caller and the one in the document must be the same. If they differed,
  // an insert with a lost answer could not be looked up by the id it was told.
  EXPECT_EQ(canonical(*fresh->document.get()),
            R"({ "_id" : { "$oid" : ")" + id->value +
                R"(" }, "name" : "a", "n" : { "$numberInt" : "1" } })");

  auto typed = di::prepare("{name: 'b', _id: 'key-1'}");
  ASSERT_TRUE(typed);
  // A typed _id stays where it was written and is not moved to the front; nor is a second one
  // generated.
  EXPECT_EQ(canonical(*typed->document.get()), R"({ "name" : "b", "_id" : "key-1" })");
  EXPECT_EQ(bson_value::to_json(typed->inserted_id), R"({"type":"string","value":"key-1"})");

  EXPECT_EQ(error_of(di::prepare("{_id: 1, _id: 2}")), de::kInvalid);
  // The _id inside the array does not help: the source itself must be an object.
  EXPECT_EQ(error_of(di::prepare("[{_id: 1}]")), de::kNotObject);
}

}  // namespace
}  // namespace velnor
