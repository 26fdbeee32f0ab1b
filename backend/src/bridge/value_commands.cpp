// Commands of the value model: parsing pipeline text for the page.
#include "bridge/dispatcher.hpp"
#include "db/aggregation.hpp"
#include "runtime.hpp"

namespace velnor::bridge {

void register_value_commands(Bodies& bodies) {
  bodies["parse_aggregation"].async = [](std::shared_ptr<Invocation> call) -> boost::asio::awaitable<Answer> {
    // Pipeline text can be large: parse it off the runtime's threads.
    auto parse = [source = call->text("source")]() mutable {
      return aggregation::parse_aggregation_command(std::move(source));
    };
    co_return from_result(co_await runtime::on_blocking(std::move(parse)));
  };
}

}  // namespace velnor::bridge
