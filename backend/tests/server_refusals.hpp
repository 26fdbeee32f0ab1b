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

// The reply of a command the server refused with `refusal`, saying `message`.
inline std::string refusal_reply(const ServerRefusal& refusal, const std::string& message) {
  return R"({"ok": 0.0, "errmsg": ")" + message + R"(", "code": )" + std::to_string(refusal.code) +
         R"(, "codeName": ")" + refusal.name + R"("})";
}

}  // namespace velnor::test
