/*
 * Builds the single string that starts a Windows child and splits such a string back into
 * arguments. windows_command_line wraps the program in plain quotes and passes each argument
 * through quote_windows_argument; split_windows_command_line likewise reads the first word by
 * simpler rules than the rest. No state is kept between calls.
 */
#include "platform/command_line.hpp"

namespace vantrel::platform {

std::string quote_windows_argument(std::string_view arg) {
    // An empty argument must be quoted, or it would vanish between the blanks. Backslashes alone
    // need no quotes: a\b passes through as it is.
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // A run of n backslashes before a quote becomes 2n + 1: the pairs give back the n, the odd
        // one escapes the quote. So a\"b is written "a\\\"b".
        if (c == '"') {
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');
    out += '"';
    return out;
}

std::optional<std::string> windows_command_line(std::string_view program, const std::vector<std::string>& args,
                                                std::string& error) {
    // With no escapes in the program part, an embedded quote would end the quoting early.
    if (program.find('"') != std::string_view::npos) {
        error = "the program name contains a double quote";
        return std::nullopt;
    }
    if (program.find('\0') != std::string_view::npos) {
        error = "the program name contains a NUL character";
        return std::nullopt;
    }
    std::string line = "\"";
    line += program;
    line += '"';
    for (const std::string& arg : args) {
        if (arg.find('\0') != std::string::npos) {
            error = "an argument contains a NUL character";
            return std::nullopt;
        }
        line += ' ';
        line += quote_windows_argument(arg);
    }
    return line;
}

std::vector<std::string> split_windows_command_line(std::string_view line) {
    std::vector<std::string> args;
    std::size_t i = 0;
    // The program: up to the first blank or tab outside double quotes; quotes only toggle.
    std::string program;
    bool quoted = false;
    for (; i < line.size(); ++i) {
        char c = line[i];
        if (c == '"') {
            quoted = !quoted;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            break;
        } else {
            program += c;
        }
    }
    args.push_back(std::move(program));
    for (;;) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size()) break;
        std::string arg;
        quoted = false;
        for (; i < line.size(); ++i) {
            char c = line[i];
            if (c == '\\') {
                std::size_t n = 0;
                while (i < line.size() && line[i] == '\\') {
                    ++n;
                    ++i;
                }
                // Half of the run is literal. Three backslashes and a quote give one backslash and
                // a literal quote; two give one backslash and leave the quote as a delimiter.
                if (i < line.size() && line[i] == '"') {
                    arg.append(n / 2, '\\');
                    if (n % 2) {
                        arg += '"';
                        continue;  // the escaped quote is consumed; the loop's ++i moves past it
                    }
                    --i;  // an even count: the quote is read again below as a delimiter
                } else {
                    arg.append(n, '\\');
                    // Steps back onto the last backslash, because the loop's ++i would otherwise
                    // skip the character after the run.
                    --i;
                }
                continue;
            }
            if (c == '"') {
                // Inside quotes, "" stands for one quote and keeps the quoting on.
                if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    arg += '"';
                    ++i;
                } else {
                    quoted = !quoted;
                }
                continue;
            }
            if ((c == ' ' || c == '\t') && !quoted) break;
            arg += c;
        }
        args.push_back(std::move(arg));
    }
    return args;
}

}  // namespace vantrel::platform
