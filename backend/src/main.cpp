#include "lib.hpp"
#include "updates.hpp"

int main(int argc, char** argv) {
  // Before any thread exists: the environment must not change under GTK's or
  // WebKit's threads.
  velnor::updates::take_replaced_pid_from_environment();
  return velnor::run(argc, argv);
}
