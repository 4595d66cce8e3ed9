// nosk: the headless server and its helpers.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "console/arguments.h"
#include "cli/commands.h"
#include "cli/platform_text.h"
#include "console/signal_waiter.h"
#include "status/status_server.h"
#include "console/terminal.h"

namespace {

// Windows tools take /? and -? for help.
bool AsksForHelp(const std::string& arg) { return arg == "/?" || arg == "-?"; }

// The first argument that is not an option names the subcommand (the
// program takes no option with a value of its own); nullptr when it names
// one of them or there is none.
const char* UnknownCommand(const CLI::App& app, int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.empty() || arg[0] == '-' || AsksForHelp(arg)) continue;
        for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
            if (sub->check_name(arg)) return nullptr;
        return argv[i];
    }
    return nullptr;
}

// The help as it must be written: an optional value joined to its option
// ("--trace[=FILE]", not "--trace [=FILE]"), and the options a command
// cannot do without in its usage line ("nosk fetch --port PORT --length N
// [OPTIONS]"), which the man page's synopsis is made from.
// Every row fits a console of 80 columns (one of 79 would leave a blank
// line after each full row on Windows): descriptions, footers and the
// command's own line are wrapped at word boundaries.
constexpr std::size_t kHelpWidth = 79;

std::size_t Columns(const std::string& text) {
    // UTF-8: a character is a byte that does not continue another.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Each line of `text` broken before `width` columns where it has a space; a
// word longer than that stays whole.
std::string Wrapped(const std::string& text, std::size_t width) {
    std::string out;
    std::size_t from = 0;
    while (from <= text.size()) {
        const std::size_t nl = std::min(text.find('\n', from), text.size());
        std::string line = text.substr(from, nl - from);
        while (Columns(line) > width) {
            std::size_t cut = std::string::npos;
            for (std::size_t i = 0, cols = 0; i < line.size() && cols <= width; ++i) {
                if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) ++cols;
                if (line[i] == ' ' && cols <= width + 1) cut = i;
            }
            if (cut == std::string::npos || cut == 0) break;
            out += line.substr(0, cut) + "\n";
            line.erase(0, line.find_first_not_of(' ', cut));
        }
        out += line;
        if (nl == text.size()) break;
        out += "\n";
        from = nl + 1;
    }
    return out;
}

class NoskFormatter : public CLI::Formatter {
public:
    std::string make_option_desc(const CLI::Option* opt) const override {
        return Wrapped(CLI::Formatter::make_option_desc(opt), kHelpWidth - get_column_width());
    }
    std::string make_subcommand(const CLI::App* sub) const override {
        std::stringstream out;
        CLI::detail::format_help(out, sub->get_display_name(true),
                                 Wrapped(sub->get_description(), kHelpWidth - get_column_width()), get_column_width());
        return out.str();
    }
    std::string make_description(const CLI::App* app) const override {
        return Wrapped(CLI::Formatter::make_description(app), kHelpWidth);
    }
    std::string make_footer(const CLI::App* app) const override {
        return Wrapped(CLI::Formatter::make_footer(app), kHelpWidth);
    }
    std::string make_usage(const CLI::App* app, std::string name) const override {
        std::string usage = CLI::Formatter::make_usage(app, name);
        std::string required;
        for (const CLI::Option* opt : app->get_options([](const CLI::Option* o) { return o->nonpositional(); }))
            if (opt->get_required()) required += " " + opt->get_name() + " " + opt->get_type_name();
        const auto at = usage.find(" [OPTIONS]");
        if (at != std::string::npos) usage.insert(at, required);
        return usage;
    }
    std::string make_option_opts(const CLI::Option* opt) const override {
        std::string text = CLI::Formatter::make_option_opts(opt);
        if (text.rfind(" [=", 0) == 0) text.erase(0, 1);
        return text;
    }
};

// A whole number option from `lo` to `hi`; anything else is refused with
// the range, whatever the type behind it could hold.
template <class T>
CLI::Option* AddWhole(CLI::App* cmd, const std::string& names, T& value, std::uint64_t lo, std::uint64_t hi,
                      const std::string& help) {
    const std::string shown = names.substr(0, names.find(','));
    auto* opt = cmd->add_option_function<std::string>(
        names,
        [&value, shown, lo, hi](const std::string& text) {
            std::uint64_t v = 0;
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
            if (ec != std::errc{} || end != text.data() + text.size() || v < lo || v > hi)
                throw CLI::ValidationError(shown + " must be " + std::to_string(lo) + " to " + std::to_string(hi) +
                                           ", not " + text);
            value = static_cast<T>(v);
        },
        help);
    opt->type_name("N");
    return opt;
}

// The line's rate, the same option on every command that opens a line.
CLI::Option* AddBaud(CLI::App* cmd, std::uint32_t& baud, const std::string& whose) {
    return AddWhole(cmd, "--baud", baud, 1, UINT32_MAX,
                    "Line rate in bit/s, 8-N-1 at any rate " + whose +
                        " takes (e.g. 9600, 921600, 3000000); a rate it refuses is an error")
        ->type_name("RATE")
        ->default_str(std::to_string(baud));
}

// The file after a bare --trace when it was meant as the trace's: the first
// argument after it that is not an option.
std::optional<std::string> WordAfterBareTrace(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--trace" && !args[i + 1].empty() && args[i + 1][0] != '-') return args[i + 1];
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    // A stop that comes while the arguments are read or the file loaded
    // waits for the serving's handler; it must never kill a half-opened port.
    nosk::cli::HoldStopSignals();
    const nosk::cli::Utf8Console console;
    CLI::App app{"Serves a file and the current time to a target device over a serial line.", "nosk"};
    app.set_version_flag("--version", std::string("nosk ") + NOSK_VERSION);
    app.require_subcommand(1);
    // Options are spelt the same everywhere; a path may start with a slash.
    app.allow_windows_style_options(false);
    app.formatter(std::make_shared<NoskFormatter>());

    const nosk::cli::HelpText& help = nosk::cli::PlatformHelp();
    nosk::cli::ServeOptions serve;
    auto* serveCmd = app.add_subcommand("serve", "Answer the device's requests from FILE until Ctrl-C or hang-up");
    auto* portOpt = serveCmd->add_option("--port,-p", serve.ports, std::string(help.port) + "; give it again for more ports");
    auto* patternOpt = serveCmd->add_option("--ports", serve.patterns, help.glob);
    patternOpt->type_name("GLOB")->allow_extra_args(false);
    portOpt->type_name("PORT")->allow_extra_args(false);
    bool waitFlag = false, noWaitFlag = false;
    serveCmd->add_flag("--wait", waitFlag,
                       "Wait for ports that are not there yet, or went away, and serve them when they come "
                       "(the default with --ports)");
    serveCmd->add_flag("--no-wait", noWaitFlag, "With --ports: serve only the ports there at the start")
        ->excludes("--wait");
    serveCmd->add_option("FILE", serve.file, "File to serve (at most 8 MiB; an empty one serves zeros)")->required();
    serveCmd->add_flag("--quiet,-q", serve.quiet, "No progress output");
    AddBaud(serveCmd, serve.baud, "the port's driver");
    // No serial port is the system console on Windows: the flag is taken
    // there, for scripts shared with Linux, but not offered.
    serveCmd->add_flag("--force", serve.force, "Serve even on the port of the system console")
        ->group(help.consoleFlag ? "Options" : "");
    std::string traceTo;
    auto* traceOpt = serveCmd
                         ->add_option("--trace", traceTo,
                                      "Trace each request, reply, dropped byte and write error, one time-stamped "
                                      "line each, to FILE (without =FILE: stderr)")
                         ->type_name("[=FILE]");
    std::string logTo, untilWhat, onComplete, statusAt;
    std::uint64_t count = 0;
    std::uint32_t idleSeconds = 0, commandSeconds = 60;
    auto* logOpt = serveCmd->add_option("--log", logTo,
                                        "Append a record of each serving to FILE, one JSON object per line");
    logOpt->type_name("FILE");
    auto* untilOpt = serveCmd
                         ->add_option("--until", untilWhat,
                                      "complete: with one port, end (exit 0) once its device has fetched the whole "
                                      "file; with several, give --count")
                         ->check(CLI::IsMember({"complete"}).description(""));
    untilOpt->type_name("complete");
    auto* countOpt = AddWhole(serveCmd, "--count", count, 1, UINT32_MAX,
                              "End (exit 0) after N servings completed: N boards done");
    auto* idleOpt = AddWhole(serveCmd, "--idle-exit", idleSeconds, 1, 604800,
                             "End once no port had a request for SECONDS: exit 0 if every serving that started "
                             "completed, else 1");
    idleOpt->type_name("SECONDS");
    double settleSeconds = 2;
    serveCmd
        ->add_option("--settle", settleSeconds,
                     "A board is done once it has fetched the whole file and then asked nothing for SECONDS "
                     "(default 2): a retried last block, a read-back or a read past the end is still answered "
                     "and counted in its serving; --until complete, --count and the record wait for it")
        ->check(CLI::Range(0.0, 3600.0).description(""))
        ->type_name("SECONDS");
    auto* onCompleteOpt = serveCmd->add_option("--on-complete", onComplete, help.onComplete);
    onCompleteOpt->type_name("COMMAND");
    AddWhole(serveCmd, "--on-complete-timeout", commandSeconds, 1, 86400,
             "End an --on-complete command still running after SECONDS")
        ->type_name("SECONDS")
        ->default_str("60");
    auto* statusOpt = serveCmd->add_option(
        "--status", statusAt,
        "Serve /status (JSON), /metrics (Prometheus) and / (a page) over HTTP on ADDRESS:PORT; PORT alone is on "
        "127.0.0.1, and any other address must be given");
    statusOpt->type_name("ADDRESS:PORT");
    serveCmd->footer(std::string(help.portFooter) +
                     (help.consoleFlag
                          ? "\nThe system console's port (nosk ports marks it) is refused unless --force is given."
                          : ""));

    nosk::cli::FetchOptions fetch;
    auto* fetchCmd = app.add_subcommand("fetch", "Play the device: link check, time, then fetch bytes");
    fetchCmd->add_option("--port,-p", fetch.port, help.port)->required()->type_name("PORT");
    AddWhole(fetchCmd, "--length,-n", fetch.length, 0, UINT32_MAX, "Bytes to fetch")->required();
    AddWhole(fetchCmd, "--offset,-o", fetch.offset, 0, UINT32_MAX, "Offset of the first byte")->default_str("0");
    AddWhole(fetchCmd, "--block,-b", fetch.block, 1, 65535, "Block size, 1 to 65535")
        ->default_str(std::to_string(fetch.block));
    fetchCmd->add_option("--out", fetch.out,
                         "Write the bytes to this file; they go to FILE.part while they come, and a failed fetch "
                         "leaves there the bytes it got")
        ->type_name("FILE");
    AddWhole(fetchCmd, "--timeout", fetch.timeoutMs, 1, 600000, "Time-out for one reply, in ms")
        ->default_str(std::to_string(fetch.timeoutMs));
    AddWhole(fetchCmd, "--retries", fetch.retries, 0, 100, "Tries after a missing reply")
        ->default_str(std::to_string(fetch.retries));
    fetchCmd->add_flag("--quiet,-q", fetch.quiet, "No progress output");
    AddBaud(fetchCmd, fetch.baud, "the port's driver");
    fetchCmd->add_flag("--force", fetch.force, "Fetch even on the port of the system console")
        ->group(help.consoleFlag ? "Options" : "");
    fetchCmd->footer(help.portFooter);

    app.add_subcommand("ports", help.ports);

    nosk::cli::DemoOptions demo;
    auto* demoCmd = app.add_subcommand("demo", help.demo);
    demoCmd->add_option("FILE", demo.file, "File to serve (default: a generated 4 MiB sample)");
    AddWhole(demoCmd, "--block,-b", demo.block, 1, 65535, "Block size, 1 to 65535")
        ->default_str(std::to_string(demo.block));
    demoCmd->add_flag("--quiet,-q", demo.quiet, "No progress output");
    AddBaud(demoCmd, demo.baud, "the demo's cable");

    // Started from Explorer: the window would close before a word of it
    // could be read.
    if (argc <= 1 && nosk::cli::ConsoleClosesWithProgram()) {
        std::fputs(app.help().c_str(), stdout);
        nosk::cli::WaitForKey(
            "\nnosk.exe is run from a command prompt or PowerShell, with one of the commands above.\n"
            "Press any key to close this window.");
        return 0;
    }
    if (const char* unknown = UnknownCommand(app, argc, argv)) {
        std::fprintf(stderr, "nosk: unknown command '%s'; try nosk --help\n", unknown);
        return 2;
    }
    // A bare --trace goes to stderr; its file is only ever given as
    // --trace=FILE, so that the FILE to serve is never taken for it.
    std::vector<std::string> args = nosk::cli::Utf8Arguments(argc, argv);
    const auto traceWord = WordAfterBareTrace(args);
    for (auto& a : args) {
        if (a == "--trace") a = "--trace=-";
        if (AsksForHelp(a)) a = "--help";
    }
    std::reverse(args.begin(), args.end());
    try {
        app.parse(args);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ExtrasError& e) {
        // "--trace trace.txt fw.bin": the bare --trace left trace.txt as
        // the file to serve, and fw.bin over. Taking trace.txt for the
        // trace's instead would make "--trace fw.bin" mean two things.
        if (*serveCmd && traceWord) {
            std::fprintf(stderr,
                         "nosk: a bare --trace writes the trace to stderr and takes no word after it; "
                         "to trace to %s, write --trace=%s\n",
                         traceWord->c_str(), traceWord->c_str());
            return 2;
        }
        app.exit(e);
        return 2;
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return 2;
    }

    if (*serveCmd) {
        if (traceOpt->count() > 0) serve.trace = traceTo;
        if (logOpt->count() > 0) serve.log = logTo;
        serve.untilComplete = untilOpt->count() > 0;
        if (countOpt->count() > 0) serve.count = count;
        if (idleOpt->count() > 0) serve.idleExit = std::chrono::seconds(idleSeconds);
        serve.settle = std::chrono::milliseconds(std::llround(settleSeconds * 1000));
        if (onCompleteOpt->count() > 0) serve.onComplete = onComplete;
        serve.onCompleteTimeout = std::chrono::seconds(commandSeconds);
        if (statusOpt->count() > 0) {
            std::string problem;
            if (!nosk::cli::ParseListenAddress(statusAt, problem)) {
                std::fprintf(stderr, "nosk: --status %s: %s\n", statusAt.c_str(), problem.c_str());
                return 2;
            }
            serve.status = statusAt;
        }
        if (portOpt->count() == 0 && patternOpt->count() == 0) {
            std::fprintf(stderr, "nosk: serve needs a port: give --port PORT or --ports GLOB\n");
            return 2;
        }
        // One board done ends one port; with more, how many must be said.
        if (serve.untilComplete && !serve.count && (serve.ports.size() != 1 || !serve.patterns.empty())) {
            std::fprintf(stderr,
                         "nosk: --until complete ends once the one port's board is done; with several ports or "
                         "--ports, give --count N instead (end after N boards are done)\n");
            return 2;
        }
        serve.wait = waitFlag || (!serve.patterns.empty() && !noWaitFlag);
        return nosk::cli::RunServe(serve);
    }
    // The other commands take no signals: theirs act as they always did.
    nosk::cli::ReleaseStopSignals();
    if (*fetchCmd) {
        // Offsets on the line are 32-bit: past 2^32 they would start again at 0.
        if (std::uint64_t{fetch.offset} + fetch.length > std::uint64_t{UINT32_MAX} + 1) {
            std::fprintf(stderr, "nosk: --offset plus --length must be at most 4294967296 (offsets are 32-bit)\n");
            return 2;
        }
        return nosk::cli::RunFetch(fetch);
    }
    if (*demoCmd) return nosk::cli::RunDemo(demo);
    return nosk::cli::RunPorts();
}
