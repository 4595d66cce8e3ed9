// nosk: the headless server and its helpers.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/arguments.h"
#include "cli/commands.h"
#include "cli/terminal.h"

namespace {

constexpr const char* kPortHelp =
    "Serial device: a path such as /dev/ttyUSB0, COM1 to COM4, or a port over the network: "
    "rfc2217://HOST:PORT (a serial device server such as ser2net) or tcp://HOST:PORT (raw)";
constexpr const char* kPortFooter =
    "COM1 to COM4 are /dev/ttyS0 to /dev/ttyS3; COM5 to COM9 stand for the network port, which opens\n"
    "NOSK_TELNET=rfc2217://HOST:PORT when that is set. NOSK_COM_DIR=DIR makes COMn mean DIR/COMn.";

// The first argument that is not an option names the subcommand (the
// program takes no option with a value of its own); nullptr when it names
// one of them or there is none.
const char* UnknownCommand(const CLI::App& app, int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.empty() || arg[0] == '-') continue;
        for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
            if (sub->check_name(arg)) return nullptr;
        return argv[i];
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    const nosk::cli::Utf8Console console;
    CLI::App app{"Serves a file and the current time to a target device over a serial line.", "nosk"};
    app.set_version_flag("--version", std::string("nosk ") + NOSK_VERSION);
    app.require_subcommand(1);
    // Options are spelt the same everywhere; a path may start with a slash.
    app.allow_windows_style_options(false);

    nosk::cli::ServeOptions serve;
    auto* serveCmd = app.add_subcommand("serve", "Answer the device's requests from FILE until Ctrl-C or hang-up");
    auto* portOpt = serveCmd->add_option("--port,-p", serve.ports, std::string(kPortHelp) + "; give it again for more ports");
    auto* patternOpt = serveCmd->add_option(
        "--ports", serve.patterns,
        "Serve every port whose path matches GLOB, such as '/dev/serial/by-id/usb-FTDI*' (quote it); "
        "ports that appear later are served too");
    patternOpt->type_name("GLOB")->allow_extra_args(false);
    portOpt->allow_extra_args(false);
    bool waitFlag = false, noWaitFlag = false;
    serveCmd->add_flag("--wait", waitFlag,
                       "Wait for ports that are not there yet, or went away, and serve them when they come "
                       "(the default with --ports)");
    serveCmd->add_flag("--no-wait", noWaitFlag, "With --ports: serve only the ports there at the start")
        ->excludes("--wait");
    serveCmd->add_option("FILE", serve.file, "File to serve (at most 8 MiB; an empty one serves zeros)")->required();
    serveCmd->add_flag("--quiet,-q", serve.quiet, "No progress output");
    serveCmd->add_flag("--force", serve.force, "Serve even on the port of the system console");
    std::string traceTo;
    auto* traceOpt = serveCmd
                         ->add_option("--trace", traceTo,
                                      "Trace each request, reply, dropped byte and write error, one time-stamped "
                                      "line each, to FILE (without =FILE: stderr)")
                         ->type_name("[=FILE]");
    serveCmd->footer(std::string(kPortFooter) +
                     "\nThe system console's port (nosk ports marks it) is refused unless --force is given.");

    nosk::cli::FetchOptions fetch;
    auto* fetchCmd = app.add_subcommand("fetch", "Play the device: link check, time, then fetch bytes");
    fetchCmd->add_option("--port,-p", fetch.port, kPortHelp)->required();
    fetchCmd->add_option("--length,-n", fetch.length, "Bytes to fetch")->required();
    fetchCmd->add_option("--offset,-o", fetch.offset, "Offset of the first byte")->capture_default_str();
    fetchCmd->add_option("--block,-b", fetch.block, "Block size, 1 to 65535")
        ->capture_default_str()
        ->check(CLI::Range(1, 65535));
    fetchCmd->add_option("--out", fetch.out, "Write the bytes to this file");
    fetchCmd->add_option("--timeout", fetch.timeoutMs, "Time-out for one reply, in ms")
        ->capture_default_str()
        ->check(CLI::Range(1, 600000));
    fetchCmd->add_option("--retries", fetch.retries, "Tries after a missing reply")
        ->capture_default_str()
        ->check(CLI::Range(0, 100));
    fetchCmd->add_flag("--quiet,-q", fetch.quiet, "No progress output");
    fetchCmd->add_flag("--force", fetch.force, "Fetch even on the port of the system console");
    fetchCmd->footer(kPortFooter);

    app.add_subcommand("ports", "List the serial ports of this machine; marks the system console's");

    nosk::cli::DemoOptions demo;
    auto* demoCmd = app.add_subcommand("demo", "Serve FILE (or a sample) over a pty pair and fetch it back");
    demoCmd->add_option("FILE", demo.file, "File to serve (default: a generated 4 MiB sample)");
    demoCmd->add_option("--block,-b", demo.block, "Block size, 1 to 65535")
        ->capture_default_str()
        ->check(CLI::Range(1, 65535));
    demoCmd->add_flag("--quiet,-q", demo.quiet, "No progress output");

    if (const char* unknown = UnknownCommand(app, argc, argv)) {
        std::fprintf(stderr, "nosk: unknown command '%s'; try nosk --help\n", unknown);
        return 2;
    }
    // A bare --trace goes to stderr; its file is only ever given as
    // --trace=FILE, so that the FILE to serve is never taken for it.
    std::vector<std::string> args = nosk::cli::Utf8Arguments(argc, argv);
    for (auto& a : args)
        if (a == "--trace") a = "--trace=-";
    std::reverse(args.begin(), args.end());
    try {
        app.parse(args);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return 2;
    }

    if (*serveCmd) {
        if (traceOpt->count() > 0) serve.trace = traceTo;
        if (portOpt->count() == 0 && patternOpt->count() == 0) {
            std::fprintf(stderr, "nosk: serve needs a port: give --port PORT or --ports GLOB\n");
            return 2;
        }
        serve.wait = waitFlag || (!serve.patterns.empty() && !noWaitFlag);
        return nosk::cli::RunServe(serve);
    }
    if (*fetchCmd) return nosk::cli::RunFetch(fetch);
    if (*demoCmd) return nosk::cli::RunDemo(demo);
    return nosk::cli::RunPorts();
}
