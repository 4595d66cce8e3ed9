#include "console/arguments.h"

namespace nosk::cli {

// File names here are bytes, passed on as they are.
std::vector<std::string> Utf8Arguments(int argc, char** argv) { return {argv + 1, argv + argc}; }

}  // namespace nosk::cli
