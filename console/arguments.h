// The command line as UTF-8 text, whatever the platform hands to main.
#pragma once

#include <string>
#include <vector>

namespace nosk::cli {

// The arguments after the program's name.
std::vector<std::string> Utf8Arguments(int argc, char** argv);

}  // namespace nosk::cli
