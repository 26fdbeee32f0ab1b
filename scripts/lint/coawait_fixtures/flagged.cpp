// Lambdas inside co_await expressions, each on a line marked as expected.
asio::awaitable<int> one_line() {
  int n = co_await on_blocking([&] { return 1; });  // expect
  co_return n;
}

asio::awaitable<int> spread_over_lines(std::string name) {
  auto answer = co_await runtime::on_blocking(
      std::move(job),
      [name = std::move(name)]  // expect
      (int x) mutable {
        return x;
      });
  co_return co_await wrap(
      first,
      second[3],
      []() { return 2; });  // expect
}

asio::awaitable<void> nested(Client& client) {
  co_await client.run(
      make_job(
          [this, &client] {  // expect
            return client.ping();
          }),
      std::chrono::seconds(1));
  if (co_await check([p = ptr]() -> bool { return p != nullptr; })) {  // expect
    co_return;
  }
  co_await
      go(
          [=] { return 3; });  // expect
}

asio::awaitable<void> generic() {
  co_await run([]<typename T>(T t) { return t; });  // expect
  co_await run([x]  // expect
               { return x; });
}
