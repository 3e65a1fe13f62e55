// Arbitrary argument vectors for the option parser: the input is split into
// arguments at NUL bytes.  The parser must never crash, and what it accepts
// must be a consistent set of options.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/options.h"
#include "stderr_capture.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::vector<std::string> args(1, "platterhunt");
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  if (size > 0) args.push_back(current);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  search_options options;
  stderr_capture capture;
  const int status = parse_options(static_cast<int>(args.size()), argv.data(), &options);
  const std::string message = capture.finish();
  if (status != 0 && status != 1) std::abort();
  // A refusal says why in one "Error: " line; an accepted line says nothing.
  if (status != 0) {
    if (message.rfind("Error: ", 0) != 0 || message.back() != '\n') std::abort();
    return 0;
  }
  if (!message.empty()) std::abort();
  if (options.string_given && options.mbrsig_given) std::abort();
  if (options.pattern_length > 255) std::abort();
  if (options.mbrsig_given &&
      (options.pattern_length != 2 || options.pattern[0] != 0x55 || options.pattern[1] != 0xAA))
    std::abort();
  if (options.string_given &&
      std::strlen(reinterpret_cast<const char*>(options.pattern)) != options.pattern_length)
    std::abort();
  const char* designator = options.disk_designator;
  if (designator[2] != '\0') std::abort();
  if (designator[0] != '\0' && designator[1] != ':') std::abort();
  if (designator[0] >= 'a' && designator[0] <= 'z') std::abort();
  for (std::size_t i = 1; i < args.size(); ++i)
    if (args[i].size() > 255) std::abort();  // long arguments are refused
  return 0;
}
