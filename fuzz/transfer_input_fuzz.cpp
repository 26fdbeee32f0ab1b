// libFuzzer target over the import reader: the first byte picks the format
// (JSON array, JSON Lines, plain or typed CSV) and the legacy UUID order;
// the rest is the file. Any bytes give documents and then the end or one
// error text, never a crash, a hang or a stray read.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "db/transfer_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velnor::import_constructors::LegacyRepresentation;
  using velnor::transfer_format::Format;
  if (size == 0) return 0;
  const std::uint8_t choice = data[0];
  const Format formats[] = {Format::Json, Format::JsonLines, Format::Csv, Format::Csv};
  const Format format = formats[choice % 4];
  const bool typed = choice % 4 == 3;
  const auto representation = static_cast<LegacyRepresentation>((choice / 4) % 3);
  const int fd = ::memfd_create("input", 0);
  if (fd < 0) std::abort();
  std::size_t written = 0;
  while (written < size - 1) {
    const ssize_t n = ::write(fd, data + 1 + written, size - 1 - written);
    if (n <= 0) std::abort();
    written += static_cast<std::size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  auto input = velnor::transfer_format::Input::open(path, format, typed, representation, nullptr);
  ::close(fd);
  if (!input) std::abort();
  // A record is at least one byte: the reader cannot give more documents
  // than the file has bytes.
  for (std::size_t documents = 0;; ++documents) {
    auto next = input->next_document();
    if (!next) {
      if (next.error().empty()) std::abort();
      break;
    }
    if (!*next) break;
    if (documents > size) std::abort();
  }
  return 0;
}
