#include "bridge/dispatcher.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <utility>

#include "db/bson_value.hpp"
#include "runtime.hpp"

namespace velnor::bridge {

namespace json = boost::json;
namespace asio = boost::asio;

Answer internal_error(std::exception_ptr thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return error_text(std::string("internal error: ") + e.what());
  } catch (...) {
    return error_text("internal error");
  }
}

namespace {

// The reply of a task that answers without a coroutine: once, from any
// thread, through the delivery.
Reply reply_once(Dispatcher::Done done, std::function<void(std::function<void()>)> deliver) {
  struct Once {
    std::atomic<bool> answered{false};
    Dispatcher::Done done;
  };
  auto once = std::make_shared<Once>();
  once->done = std::move(done);
  return [once, deliver = std::move(deliver)](Answer answer) {
    if (once->answered.exchange(true)) return;
    deliver([once, answer = std::move(answer)]() mutable {
      // The callback, and what it holds (the window's reply handle), ends
      // here on the delivering thread: the answering thread may still hold
      // the reply when this runs, and a reply handle released there is sent
      // back to the main context as a second job of its own.
      Dispatcher::Done done = std::exchange(once->done, nullptr);
      done(std::move(answer));
    });
  };
}

// Reads the arguments and runs a body that answers through its reply; a bad
// argument and anything thrown are answered through the reply as well.
void run_replying(const CommandSpec& spec, const json::object& args, ManagedState* state,
                  platform::AppHandle* app, const PlainBody& body, const Reply& reply) {
  try {
    auto invocation = read_arguments(spec, args, state, app);
    if (!invocation) {
      reply(error_text(invocation.error()));
    } else {
      body(std::move(*invocation), reply);
    }
  } catch (...) {
    reply(internal_error(std::current_exception()));
  }
}

}  // namespace

Bodies all_bodies() {
  Bodies bodies;
  register_app_commands(bodies);
  register_value_commands(bodies);
  register_write_protection_commands(bodies);
  register_lifecycle_commands(bodies);
  register_query_commands(bodies);
  register_connection_commands(bodies);
  register_document_commands(bodies);
  register_namespace_commands(bodies);
  register_admin_commands(bodies);
  register_index_commands(bodies);
  register_diagnostic_commands(bodies);
  register_theme_commands(bodies);
  register_view_commands(bodies);
  register_backup_commands(bodies);
  register_copy_commands(bodies);
  register_shell_commands(bodies);
  register_transfer_commands(bodies);
  register_update_commands(bodies);
  register_kept_outcome_commands(bodies);
  return bodies;
}

namespace {

constexpr std::string_view kOkHead = "{\"ok\":true,\"value\":";
// A page's token for its load is a UUID; longer texts are not kept.
constexpr std::size_t kMaxPageToken = 64;
constexpr std::string_view kErrorHead = "{\"ok\":false,\"error\":";

}  // namespace

std::string envelope(const Answer& answer) {
  const std::string_view head = answer.ok ? kOkHead : kErrorHead;
  std::string out;
  out.reserve(head.size() + answer.json.size() + 1);
  out += head;
  out += answer.json;
  out += '}';
  return out;
}

std::string envelope(Answer&& answer) {
  std::string out = std::move(answer.json);
  out.insert(0, answer.ok ? kOkHead : kErrorHead);
  out += '}';
  return out;
}

Dispatcher::Dispatcher(ManagedState* state, platform::AppHandle* app, Bodies bodies)
    : state_(state), app_(app), bodies_(std::move(bodies)), deliver_(runtime::post_to_main) {}

bool Dispatcher::registered(std::string_view command) const {
  return find_(command) != nullptr && bodies_.find(std::string(command)) != bodies_.end();
}

void Dispatcher::dispatch(const std::string& command, const json::object& args, Done done) {
  const CommandSpec* spec = find_(command);
  auto body = bodies_.find(command);
  if (spec == nullptr || body == bodies_.end()) {
    if (command.rfind("plugin:", 0) == 0) {
      done(error_text("Command " + command + " not allowed by ACL"));
    } else {
      done(error_text("Command " + command + " not found"));
    }
    return;
  }
  if (spec->sync) {
    Answer answer;
    try {
      auto invocation = read_arguments(*spec, args, state_, app_);
      answer = invocation ? body->second.sync(**invocation) : error_text(invocation.error());
    } catch (...) {
      answer = internal_error(std::current_exception());
    }
    done(std::move(answer));
    return;
  }
  if (body->second.handoff) {
    // Answered through the delivery like every task, also a bad argument.
    run_replying(*spec, args, state_, app_, body->second.handoff,
                 reply_once(std::move(done), deliver_));
    return;
  }
  if (body->second.plain) {
    // One job on the command threads; the whole call moves into it.
    runtime::post_to_workers([spec, args = json::object(args), state = state_, app = app_,
                              plain = body->second.plain,
                              reply = reply_once(std::move(done), deliver_)] {
      run_replying(*spec, args, state, app, plain, reply);
    });
    return;
  }
  // The whole call moves into the task: arguments are read there, so a bad
  // argument is answered after the task has started, like any other answer.
  AsyncBody async = body->second.async;
  asio::co_spawn(
      runtime::new_strand(),
      [spec, args = json::object(args), state = state_, app = app_, async, deliver = deliver_,
       done = std::move(done)]() mutable -> asio::awaitable<void> {
        Answer answer;
        try {
          auto invocation = read_arguments(*spec, args, state, app);
          if (!invocation) {
            answer = error_text(invocation.error());
          } else {
            answer = co_await async(std::move(*invocation));
          }
        } catch (...) {
          answer = internal_error(std::current_exception());
        }
        deliver([done = std::move(done), answer = std::move(answer)]() mutable {
          done(std::move(answer));
        });
      },
      asio::detached);
}

Result<PageCall> parse_message(std::string_view message) {
  json::error_code ec;
  // Arguments carry values nested up to the value model's limit.
  json::parse_options options;
  options.max_depth = bson_value::kJsonParseDepth + 8;
  json::value parsed = json::parse(message, ec, json::storage_ptr(), options);
  if (ec || !parsed.is_object()) return fail("invalid command message");
  json::object& object = parsed.get_object();
  json::value* cmd = object.if_contains("cmd");
  if (cmd == nullptr || !cmd->is_string()) return fail("invalid command message");
  PageCall call{std::string(cmd->get_string()), {}};
  json::value* args = object.if_contains("args");
  if (args != nullptr && args->is_object()) call.args = std::move(args->get_object());
  // A page names its load with a short token; anything else names none.
  json::value* page = object.if_contains("page");
  if (page != nullptr && page->is_string() && page->get_string().size() <= kMaxPageToken)
    call.page = std::string(page->get_string());
  return call;
}

void Dispatcher::dispatch_message(std::string_view message, Done done) {
  auto call = parse_message(message);
  if (!call) {
    done(error_text(call.error()));
    return;
  }
  dispatch(call->name, call->args, std::move(done));
}

}  // namespace velnor::bridge
