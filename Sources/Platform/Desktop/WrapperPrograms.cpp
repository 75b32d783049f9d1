/*
 * Reads shell scripts and command lines, without running them, to find which programs they start.
 * scriptExecPrograms() splits the text into words, gathers the values the script may give its
 * variables, then walks the words again and resolves the program after each exec that stands where
 * a command begins. What cannot be told from the text, such as other kinds of expansion, is left
 * out of the result. envProgram() sees through an env in front of the program, and
 * commandLineCarries() looks for a value given to an option in a NUL-separated command line.
 */
#include "Platform/Desktop/WrapperPrograms.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace hushwall::wrapper {

namespace {

struct Word {
    std::string text;
    bool separator = false;  // a newline, ; & | ( ) or `
};

// The script's words as the shell splits them before expansion: quotes
// removed, comments and line continuations dropped, command separators
// kept as words of their own.
std::vector<Word> tokenize(std::string_view s) {
    std::vector<Word> out;
    std::string current;
    bool inWord = false;
    auto endWord = [&] {
        // Spaces in a row end no word twice; inWord, not the text's length, tells whether there is
        // one, so an empty quoted word survives.
        if (!inWord) return;
        out.push_back({current, false});
        current.clear();
        inWord = false;
    };
    auto separator = [&] {
        endWord();
        // A run of separators becomes one, so "a && b" gives a, a separator and b.
        if (out.empty() || !out.back().separator) out.push_back({"", true});
    };
    size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == '\\') {
            // A backslash before a newline is dropped with it and leaves the word open, so a name
            // split over two lines comes out whole.
            if (i + 1 < s.size() && s[i + 1] != '\n') {
                current += s[i + 1];
                inWord = true;
            }
            i += 2;
            continue;
        }
        if (c == '\'') {
            size_t end = s.find('\'', i + 1);
            // A quote that is never closed runs to the end of the text.
            if (end == std::string_view::npos) end = s.size();
            current.append(s.substr(i + 1, end - i - 1));
            inWord = true;
            i = end + 1;
            continue;
        }
        if (c == '"') {
            inWord = true;
            ++i;
            while (i < s.size() && s[i] != '"') {
                // Inside double quotes a backslash escapes just these five characters and is kept
                // before others: \$ gives $, while \d stays \d.
                if (s[i] == '\\' && i + 1 < s.size() && std::string_view("\"\\$`\n").find(s[i + 1]) != std::string_view::npos) {
                    if (s[i + 1] != '\n') current += s[i + 1];
                    i += 2;
                    continue;
                }
                current += s[i++];
            }
            ++i;
            continue;
        }
        // A # begins a comment only at the start of a word; a#b is one word. The newline is left
        // in place, so that it still separates commands.
        if (c == '#' && !inWord) {
            const size_t end = s.find('\n', i);
            i = end == std::string_view::npos ? s.size() : end;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r') {
            endWord();
            ++i;
            continue;
        }
        // Parentheses and backquotes separate too, so outside double quotes the words inside
        // $(...) are read as a command of their own.
        if (std::string_view("\n;&|()`").find(c) != std::string_view::npos) {
            separator();
            ++i;
            continue;
        }
        current += c;
        inWord = true;
        ++i;
    }
    endWord();
    return out;
}

bool isNameChar(char c, bool first) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (!first && c >= '0' && c <= '9');
}

// The length of the shell variable name at the start of the text.
size_t nameLength(std::string_view text) {
    size_t n = 0;
    while (n < text.size() && isNameChar(text[n], n == 0)) ++n;
    return n;
}

bool isAssignment(std::string_view word) {
    const size_t n = nameLength(word);
    return n > 0 && n < word.size() && word[n] == '=';
}

// Words after which a command begins.
bool isReserved(std::string_view word) {
    static const std::set<std::string, std::less<>> words = {"then", "do", "else", "elif", "if", "while",
                                                             "until", "!", "{", "}", "time"};
    return words.count(word) > 0;
}

// A value a program word may take: plain text that names a program.
bool isPlainProgram(std::string_view word) {
    if (word.empty() || word.front() == '-') return false;
    // Turns away text that still holds an expansion, a pattern, a redirection, an assignment or a
    // home directory, since its final form is not known here.
    return word.find_first_of("$*?[<>=~") == std::string_view::npos;
}

// Values the script gives variables: "NAME=value" where a command may
// begin, and the defaults of "${NAME=value}", "${NAME:=value}",
// "${NAME-value}" and "${NAME:-value}" anywhere.
std::map<std::string, std::vector<std::string>> variableValues(const std::vector<Word>& words) {
    std::map<std::string, std::vector<std::string>> values;
    auto add = [&](std::string name, std::string value) {
        if (!isPlainProgram(value)) return;
        auto& list = values[std::move(name)];
        // A name can gather several values, in the order found and without repeats; which branch
        // of the script would run is not judged.
        if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
    };
    bool commandStart = true;
    for (const Word& w : words) {
        if (w.separator) {
            commandStart = true;
            continue;
        }
        // The search goes on two characters after each match, so a default nested in another is
        // looked at as well.
        for (size_t at = w.text.find("${"); at != std::string::npos; at = w.text.find("${", at + 2)) {
            std::string_view rest = std::string_view(w.text).substr(at + 2);
            const size_t n = nameLength(rest);
            if (n == 0) continue;
            // In "${APP:-foo}" the text after the brace is "APP:-foo}": n is 3, the colon moves op
            // to 4, and the value runs from 5 up to the closing brace, giving foo.
            size_t op = n;
            if (op < rest.size() && rest[op] == ':') ++op;
            if (op >= rest.size() || (rest[op] != '=' && rest[op] != '-')) continue;
            const size_t close = rest.find('}', op + 1);
            if (close == std::string_view::npos) continue;
            add(std::string(rest.substr(0, n)), std::string(rest.substr(op + 1, close - op - 1)));
        }
        if (!commandStart) continue;
        if (isAssignment(w.text)) {
            const size_t n = nameLength(w.text);
            add(w.text.substr(0, n), w.text.substr(n + 1));
            continue;  // a command may follow its assignments
        }
        // The next word may be an assignment as well, so the command has not begun yet: "export
        // APP=foo" gives APP the value foo.
        if (isReserved(w.text) || w.text == "export" || w.text == "readonly" || w.text == "local") continue;
        commandStart = false;
    }
    return values;
}

std::string baseName(std::string_view path) {
    const size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::optional<std::string> envProgram(const std::vector<std::string>& argv) {
    // Starts past argv[0], which is env itself.
    size_t i = 1;
    while (i < argv.size()) {
        const std::string& a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "-" || a == "-i" || a == "--ignore-environment" || a == "-0" || a == "--null" || a == "-v" ||
            a == "--debug") {
            ++i;
            continue;
        }
        if (a == "-u" || a == "--unset" || a == "-C" || a == "--chdir") {
            // The option's value is the next word and must be passed over with it, or it would be
            // taken for the program.
            i += 2;
            continue;
        }
        if (a.starts_with("--unset=") || a.starts_with("--chdir=") ||
            (a.size() > 2 && (a.starts_with("-u") || a.starts_with("-C")))) {
            ++i;
            continue;
        }
        // -S and options this reading does not know: the program cannot be told.
        if (a.starts_with("-")) return std::nullopt;
        break;
    }
    while (i < argv.size() && isAssignment(argv[i])) ++i;
    if (i >= argv.size() || argv[i].empty()) return std::nullopt;
    // For env -u LANG A=1 prog the index goes from 1 to 3 past the option, to 4 past the
    // assignment, and prog is returned.
    return argv[i];
}

std::vector<std::string> scriptExecPrograms(std::string_view text) {
    const std::vector<Word> words = tokenize(text);
    const auto values = variableValues(words);
    std::vector<std::string> out;
    auto add = [&](const std::string& program) {
        if (isPlainProgram(program) && std::find(out.begin(), out.end(), program) == out.end()) out.push_back(program);
    };
    bool commandStart = true;
    for (size_t i = 0; i < words.size(); ++i) {
        const Word& w = words[i];
        if (w.separator) {
            commandStart = true;
            continue;
        }
        if (!commandStart) continue;
        // Neither kind of word uses up the start of the command, so the exec in "then A=1 exec
        // prog" is still found.
        if (isReserved(w.text) || isAssignment(w.text)) continue;
        commandStart = false;
        if (w.text != "exec") continue;
        // exec's own options: -a NAME, -c, -l.
        size_t at = i + 1;
        while (at < words.size() && !words[at].separator && words[at].text.starts_with("-")) {
            const std::string& option = words[at].text;
            // An -a with no name after it stays in place and becomes the program word, which add()
            // then turns away for its leading dash.
            if (option == "-a" && (at + 1 >= words.size() || words[at + 1].separator)) break;
            at += option == "-a" ? 2 : 1;
            if (option == "--") break;
        }
        std::vector<std::string> argv;
        // The command ends at the next separator. For "exec 3>&1" that leaves "3>", which add()
        // refuses, so a mere redirection yields no program.
        for (; at < words.size() && !words[at].separator; ++at) argv.push_back(words[at].text);
        if (argv.empty()) continue;
        if (baseName(argv.front()) == "env") {
            // From here on the program found behind env stands in env's place, so it may be a
            // variable too.
            if (auto program = envProgram(argv)) argv.front() = *program;
            else continue;
        }
        const std::string& program = argv.front();
        // "$NAME", "${NAME}", "${NAME:-default}": the values the script gives it.
        std::string_view inner(program);
        size_t n = 0;
        if (inner.starts_with("${") && inner.ends_with("}")) {
            inner = inner.substr(2, inner.size() - 3);
            n = nameLength(inner);
            if (n < inner.size() && std::string_view(":-=").find(inner[n]) == std::string_view::npos) continue;
        } else if (inner.starts_with("$")) {
            inner = inner.substr(1);
            n = nameLength(inner);
            // The variable must be the whole word: "$APP" is looked up, "$DIR/app" is passed over.
            if (n != inner.size()) continue;
        } else {
            add(program);
            continue;
        }
        if (n == 0) continue;
        auto found = values.find(std::string(inner.substr(0, n)));
        if (found == values.end()) continue;
        // The default of the word itself is among the values too, since variableValues() read it
        // from the same words.
        for (const auto& value : found->second) add(value);
    }
    return out;
}

bool commandLineCarries(std::string_view cmdline, std::string_view value) {
    // An empty value would match an option written with nothing after its equals sign, so it is
    // turned down first.
    if (value.empty()) return false;
    std::vector<std::string_view> args;
    size_t start = 0;
    while (start < cmdline.size()) {
        size_t end = cmdline.find('\0', start);
        if (end == std::string_view::npos) end = cmdline.size();
        // Empty arguments are kept, so an option's neighbour is really the next argument.
        args.push_back(cmdline.substr(start, end - start));
        start = end + 1;
    }
    // The first argument is the program's name and cannot be an option.
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string_view a = args[i];
        if (a.size() < 2 || a.front() != '-') continue;
        const size_t equals = a.find('=');
        if (equals != std::string_view::npos) {
            // Both "--name=foo" and "--name foo" carry foo, while a foo that follows no option
            // does not. An option with an equals sign already has its value, so the argument after
            // it is not tried as one.
            if (a.substr(equals + 1) == value) return true;
            continue;
        }
        if (i + 1 < args.size() && args[i + 1] == value) return true;
    }
    return false;
}

}  // namespace hushwall::wrapper
