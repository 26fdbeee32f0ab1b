// Server refusals whose codes prove that nothing ran, as MongoDB words them:
// the test proxy answers a command with one where FerretDB would not (it
// never answers 13 or 59 to a change).
#pragma once

#include <string>
#include <vector>

namespace velnor::test {

struct ServerRefusal {
  int code;
  std::string name;
};

inline const std::vector<ServerRefusal> kNothingRanRefusals = {
    {13, "Unauthorized"}, {59, "CommandNotFound"}, {238, "NotImplemented"}};

// Server refusals a server may give at one document, after it changed
// others, as MongoDB words them: of a write over many documents they prove
// nothing (the proxy answers them as a refusal of the whole command, as
// MongoDB may).
inline const std::vector<ServerRefusal> kDocumentRefusals = {{2, "BadValue"},
                                                             {14, "TypeMismatch"},
                                                             {52, "DollarPrefixedFieldName"},
                                                             {66, "ImmutableField"},
                                                             {121, "DocumentValidationFailure"},
                                                             {11000, "DuplicateKey"}};

// The reply of a command the server refused with `refusal`, saying `message`.
inline std::string refusal_reply(const ServerRefusal& refusal, const std::string& message) {
  return R"({"ok": 0.0, "errmsg": ")" + message + R"(", "code": )" + std::to_string(refusal.code) +
         R"(, "codeName": ")" + refusal.name + R"("})";
}

}  // namespace velnor::test
