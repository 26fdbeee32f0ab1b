// Commands of the value model: parsing pipeline text for the page.
#include <boost/asio/post.hpp>
#include <exception>

#include "bridge/dispatcher.hpp"
#include "db/aggregation.hpp"
#include "runtime.hpp"

namespace velnor::bridge {

namespace {

constexpr std::size_t kInlineParseBytes = 16 * 1024;

}  // namespace

void register_value_commands(Bodies& bodies) {
  bodies["parse_aggregation"].plain = [](std::shared_ptr<Invocation> call, Reply reply) {
    // A pipeline as people write it parses in microseconds, less than the hop
    // to the blocking pool and back would cost: only a large text leaves the
    // command thread.
    if (call->text("source").size() <= kInlineParseBytes) {
      reply(from_result(aggregation::parse_aggregation_command(call->text("source"))));
      return;
    }
    boost::asio::post(runtime::blocking_pool(), [call, reply] {
      try {
        reply(from_result(aggregation::parse_aggregation_command(call->text("source"))));
      } catch (...) {
        reply(internal_error(std::current_exception()));
      }
    });
  };
}

}  // namespace velnor::bridge
