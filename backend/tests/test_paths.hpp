#pragma once
// Where this build's program and source tree are. The build writes them into
// a small source of its own (generated/tests/test_paths.cpp), so that no
// test's object depends on the folder it was built in and a fresh clone's
// compiles of the tests find them in ccache.
extern const char velnor_test_binary[];
extern const char velnor_test_source_dir[];
#define VELNOR_BINARY velnor_test_binary
#define VELNOR_SOURCE_DIR velnor_test_source_dir
