// nosk: the headless server and its helpers.
#include <CLI/CLI.hpp>

#include <cstdio>

#include "cli/commands.h"

int main(int argc, char** argv) {
    CLI::App app{"Serves a file and the current time to a target device over a serial line.", "nosk"};
    app.set_version_flag("--version", std::string("nosk 1.0.0"));
    app.require_subcommand(1);

    nosk::cli::ServeOptions serve;
    auto* serveCmd = app.add_subcommand("serve", "Answer the device's requests from FILE until Ctrl-C or hang-up");
    serveCmd->add_option("--port,-p", serve.port, "Serial device (a path, or COM1 to COM4)")->required();
    serveCmd->add_option("FILE", serve.file, "File to serve (at most 8 MiB)")->required();
    serveCmd->add_flag("--quiet,-q", serve.quiet, "No progress output");

    nosk::cli::FetchOptions fetch;
    auto* fetchCmd = app.add_subcommand("fetch", "Play the device: link check, time, then fetch bytes");
    fetchCmd->add_option("--port,-p", fetch.port, "Serial device")->required();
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

    app.add_subcommand("ports", "List the serial ports of this machine");

    nosk::cli::DemoOptions demo;
    auto* demoCmd = app.add_subcommand("demo", "Serve FILE (or a sample) over a pty pair and fetch it back");
    demoCmd->add_option("FILE", demo.file, "File to serve (default: a generated 4 MiB sample)");
    demoCmd->add_option("--block,-b", demo.block, "Block size, 1 to 65535")
        ->capture_default_str()
        ->check(CLI::Range(1, 65535));
    demoCmd->add_flag("--quiet,-q", demo.quiet, "No progress output");

    try {
        app.parse(argc, argv);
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

    if (*serveCmd) return nosk::cli::RunServe(serve);
    if (*fetchCmd) return nosk::cli::RunFetch(fetch);
    if (*demoCmd) return nosk::cli::RunDemo(demo);
    return nosk::cli::RunPorts();
}
