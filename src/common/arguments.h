// The command line of both programs, parsed with CLI11.
#pragma once

#include <CLI/CLI.hpp>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

// The words among the arguments CLI11 left over (`rest`, in their order, the mark "--" among
// them): every argument after "--", and before it those that do not begin with "-" ("-" alone is
// a word). Anything else beginning with "-" is an option we do not have, most likely a typo of
// one: it throws CLI::ExtrasError, as CLI11 does for a program that takes no words.
inline std::vector<std::string> words_in(const CLI::App& app, const std::vector<std::string>& rest) {
    std::vector<std::string> words, unknown;
    bool after_mark = false;
    for (const std::string& arg : rest) {
        if (!after_mark && arg == "--")
            after_mark = true;
        else if (!after_mark && arg.size() > 1 && arg[0] == '-')
            unknown.push_back(arg);
        else
            words.push_back(arg);
    }
    if (!unknown.empty()) throw CLI::ExtrasError(app.get_name(), unknown);
    return words;
}

// Parses the arguments into `app`. Returns the exit status when the program ends here: 0 after
// --help or --version (printed on standard output), 2 after a bad argument (the error and the
// usage on standard error); nothing otherwise. With `words`, the program takes words (words_in)
// and they are put there; without, it takes none.
inline std::optional<int> parse_arguments(CLI::App& app, int argc, char** argv,
                                          std::vector<std::string>* words = nullptr) {
    if (words) app.allow_extras();
    try {
        app.parse(argc, argv);
        if (words) *words = words_in(app, app.remaining());
    } catch (const CLI::Success& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::cerr << e.what() << "\n" << app.help();
        return 2;
    }
    return std::nullopt;
}
