// plano: planar tracking, screen replacement, stabilisation, roto mattes, clean plates, proxies
// and review overlays on image sequences.
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <exception>

#include "commands.hpp"

int main(int argc, char **argv)
{
    using namespace plano_tool;
    catch_interrupts();
    message_stream();  // before any reader can silence stderr
    // Every frame allocates and frees the same few buffers of a few megabytes: kept in the
    // heap instead of going back to the system, they are not faulted in (and zeroed, a huge
    // page at a time) again each frame. 32 MB is the largest mapping threshold glibc takes; a
    // larger one is refused, and the trim setting alone would pin the threshold at 128 kB.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
    // Past a file-size limit a write then fails with an error the tool reports, instead of
    // the signal ending the process half-way through a file.
    std::signal(SIGXFSZ, SIG_IGN);
    CLI::App app("plano: planar tracking of image sequences with the Plano engine", "plano");
    app.require_subcommand(1);
    int exit_code = 0;
    add_track_command(app, exit_code);
    add_insert_command(app, exit_code);
    add_overlay_command(app, exit_code);
    add_stabilise_command(app, exit_code);
    add_matte_command(app, exit_code);
    add_proxy_command(app, exit_code);
    add_clean_plate_command(app, exit_code);
    add_degrain_command(app, exit_code);
    add_lens_command(app, exit_code);
    add_demo_command(app, exit_code);
    if (argc < 2) {
        std::fputs(app.help().c_str(), stdout);
        return kExitFailure;
    }
    std::string command = argv[1];
    std::string commands;
    bool known = false;
    for (const CLI::App *sub : app.get_subcommands({})) {
        known = known || sub->get_name() == command;
        commands += (commands.empty() ? "" : ", ") + sub->get_name();
    }
    if (!known && command.rfind('-', 0) != 0) {
        std::fprintf(stderr, "plano: unknown command '%s' (%s)\n", command.c_str(), commands.c_str());
        return kExitFailure;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        // Like every other failure, one line naming the command when there is one.
        const std::string prefix = known ? "plano " + command : "plano";
        std::fprintf(stderr, "%s: %s (see %s --help)\n", prefix.c_str(), one_line(e.what()).c_str(), prefix.c_str());
        return kExitFailure;
    } catch (const ToolError &e) {
        std::fprintf(stderr, "plano %s: %s\n", command.c_str(), e.what());
        return e.exit_code();
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "plano %s: out of memory\n", command.c_str());
        return kExitFailure;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "plano %s: %s\n", command.c_str(), one_line(e.what()).c_str());
        return kExitFailure;
    }
    return exit_code;
}
