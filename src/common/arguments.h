// The command line of both programs, parsed with CLI11.
#pragma once

#include <CLI/CLI.hpp>

#include <iostream>
#include <optional>

// Parses the arguments into `app`. Returns the exit status when the program ends here: 0 after
// --help or --version (printed on standard output), 2 after a bad argument (the error and the
// usage on standard error); nothing otherwise.
inline std::optional<int> parse_arguments(CLI::App& app, int argc, char** argv) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::cerr << e.what() << "\n" << app.help();
        return 2;
    }
    return std::nullopt;
}
