#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "production/command_runner.h"

namespace nosk::cli {

namespace {

// cmd's own commands: no program of that name exists to be started.
constexpr std::array<std::string_view, 43> kCmdCommands{
    "assoc", "break", "call", "cd", "chdir", "cls", "color", "copy", "date", "del", "dir", "echo", "endlocal",
    "erase", "exit", "for", "ftype", "goto", "if", "md", "mkdir", "mklink", "move", "path", "pause", "popd",
    "prompt", "pushd", "rd", "rem", "ren", "rename", "rmdir", "set", "setlocal", "shift", "start", "time",
    "title", "type", "ver", "verify", "vol",
};

// Slashes too: "path\label.exe" is a program in a folder named path.
bool IsWordChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '\\' || c == '/';
}

}  // namespace

std::string CmdHint(const std::string& command) {
    const auto begin = command.find_first_not_of(" \t");
    if (begin == std::string::npos) return "";
    std::size_t end = begin;
    while (end < command.size() && IsWordChar(command[end])) ++end;
    std::string word = command.substr(begin, end - begin);
    std::transform(word.begin(), word.end(), word.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    // "echo." and "echo:" are cmd's too; "echo2" or "echo_x" would be a program.
    const bool builtIn = std::find(kCmdCommands.begin(), kCmdCommands.end(), word) != kCmdCommands.end();
    const bool percent = command.find('%') != std::string::npos;
    if (!builtIn && !percent) return "";
    const std::string why = builtIn ? "'" + word + "' is a command of cmd, not a program"
                                    : "only cmd puts in the value of a %NAME%";
    return why + ": write --on-complete \"cmd /c " + command.substr(begin) + "\"";
}

}  // namespace nosk::cli
