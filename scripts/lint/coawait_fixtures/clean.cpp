// What the check must leave alone: named lambdas awaited, subscripts,
// attributes, and lambdas in comments, texts or outside co_await.
asio::awaitable<int> named_first(std::vector<int> values, Store& store) {
  auto job = [values = std::move(values)] { return values.size(); };
  auto n = co_await runtime::on_blocking(std::move(job));
  int first = co_await fetch(values[0], table[index][1]);
  auto later = [&] { return n; };
  [[maybe_unused]] int m = co_await store.get(ids[n]);
  // co_await on_blocking([&] { return 1; });
  /* co_await on_blocking([&] {
       return 1; }); */
  std::string text = "co_await x([&] { return 1; })";
  std::string raw = R"js(co_await f([=] { return 2; }))js";
  char bracket = '[';
  long big = 1'000'000;
  co_await step(text, bracket);
  std::sort(values.begin(), values.end(), [](int a, int b) { return a < b; });
  co_return first + later() + big;
}

asio::awaitable<void> after_the_expression() {
  co_await first();
  auto callback = [this] { done(); };
  if (co_await ready()) {
    run([] { return 0; });
  }
  for (auto& x : co_await all()) use([&x] { return x; });
}
