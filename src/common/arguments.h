// The command line of both programs, parsed with CLI11.
#pragma once

#include <CLI/CLI.hpp>

#include <iostream>
#include <optional>
#include <string>
#include <string_view>

// The dashes a formatted page or a phone's keyboard puts where "-" was meant, by their UTF-8
// bytes, with the words that name them.
struct unicode_dash {
    std::string_view bytes;
    const char* name;
};
inline constexpr unicode_dash unicode_dashes[] = {
    {"\xe2\x80\x93", "an en dash (U+2013)"},
    {"\xe2\x80\x94", "an em dash (U+2014)"},
    {"\xe2\x88\x92", "a minus sign (U+2212)"},
};

// The line for an argument that looks like one of `app`'s long options but is not it: begun
// with a Unicode dash ("–dry-run"), with one hyphen, or with none ("dry-run"). Empty for any
// other argument, the option itself included.
inline std::string option_it_looks_like(const CLI::App& app, std::string_view arg) {
    const std::string_view whole = arg;
    const char* dash = nullptr;
    for (bool more = true; more;) {
        more = false;
        if (!arg.empty() && arg[0] == '-') {
            arg.remove_prefix(1);
            more = true;
        }
        for (const unicode_dash& d : unicode_dashes)
            if (arg.substr(0, d.bytes.size()) == d.bytes) {
                if (!dash) dash = d.name;
                arg.remove_prefix(d.bytes.size());
                more = true;
            }
    }
    if (arg.empty() || whole == "--" + std::string(arg)) return {};
    for (const CLI::Option* option : app.get_options())
        for (const std::string& name : option->get_lnames())
            if (name == arg)
                return "\"" + std::string(whole) + "\" is not --" + name + ": " +
                       (dash ? "it begins with " + std::string(dash) + ", not \"-\""
                             : std::string("an option begins with \"--\""));
    return {};
}

// Parses the arguments into `app`: its options alone, no word (an argument that is no option,
// or anything after "--"), as a word is most likely a mistyped option and the run it would
// start is not the one asked for. Returns the exit status when the program ends here: 0 after
// --help or --version (printed on standard output), 2 after a bad argument (the error, a line
// for each argument that looks like an option, and the usage, on standard error); nothing
// otherwise.
inline std::optional<int> parse_arguments(CLI::App& app, int argc, char** argv) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::cerr << e.what() << "\n";
        for (int i = 1; i < argc; ++i)
            if (const std::string line = option_it_looks_like(app, argv[i]); !line.empty())
                std::cerr << app.get_name() << ": " << line << "\n";
        std::cerr << app.help();
        return 2;
    }
    return std::nullopt;
}
