// Commands of the value model: parsing pipeline text for the page.
#include "bridge/dispatcher.hpp"
#include "db/aggregation.hpp"
#include "runtime.hpp"

namespace velnor::bridge {

namespace {

constexpr std::size_t kInlineParseBytes = 16 * 1024;

}  // namespace

void register_value_commands(Bodies& bodies) {
  bodies["parse_aggregation"].async =
      [](std::shared_ptr<Invocation> call) -> boost::asio::awaitable<Answer> {
    // A pipeline as people write it parses in microseconds, less than the hop
    // to the blocking pool and back would cost: only a large text leaves the
    // runtime's threads.
    if (call->text("source").size() <= kInlineParseBytes)
      co_return from_result(aggregation::parse_aggregation_command(call->text("source")));
    auto parse = [source = call->text("source")]() mutable {
      return aggregation::parse_aggregation_command(std::move(source));
    };
    co_return from_result(co_await runtime::on_blocking(std::move(parse)));
  };
}

}  // namespace velnor::bridge
