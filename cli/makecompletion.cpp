// Writes the bash completion of `dravion` to standard output, made from the command table. Run at
// build time on the build machine.
#include "cli/commandtable.h"

#include <iostream>
#include <set>
#include <string>
#include <vector>

using namespace dravion::cli::table;

namespace {

// A blank goes before each word but the first, so an empty list gives an empty string and {"get",
// "clear"} gives "get clear" with no blank at either end.
std::string joined(const std::vector<std::string>& words)
{
    std::string all;
    for (const std::string& word : words)
        all += (all.empty() ? "" : " ") + word;
    return all;
}

// The spellings of an option as they are typed, dashes included: an option with the short name c,
// the name count and the alias number would give -c, --count and --number. A zero shortName or an
// empty alias adds nothing.
std::vector<std::string> namesOf(const OptionSpec& option)
{
    std::vector<std::string> names;
    if (option.shortName)
        names.push_back(std::string("-") + option.shortName);
    names.push_back("--" + std::string(option.name));
    if (!option.alias.empty())
        names.push_back("--" + std::string(option.alias));
    return names;
}

} // namespace

int main()
{
    // The first words of the commands of two words (buffer, flash), as a case pattern.
    std::string multiWordHeads;
    for (const CommandSpec& command : commands) {
        const std::string words(command.words);
        const std::size_t blank = words.find(' ');
        if (blank == std::string::npos)
            continue;
        const std::string head = words.substr(0, blank);
        // Two commands with the same first word add it once: "buffer get" and "buffer clear" leave
        // a single "buffer". With flash after it the pattern reads "buffer | flash".
        if (multiWordHeads.find(head) == std::string::npos)
            multiWordHeads += (multiWordHeads.empty() ? "" : " | ") + head;
    }
    // Each spelling counts, since the script has to step over the value whichever one was typed;
    // the set also keeps the list sorted and free of duplicates.
    std::set<std::string> valued;
    for (const OptionSpec& option : options)
        if (!option.value.empty())
            for (const std::string& name : namesOf(option))
                valued.insert(name);

    // The blanks inside the quotes around the list let the script look for " $word " and match
    // whole names only, not the start of a longer one. In the word loop, --option=value advances i
    // by two and --option value by one, and the loop's own step does the rest. For a command of
    // two words, the script joins the second word on, so that the later case patterns can use the
    // table's words as they are.
    std::cout
        << R"(# Bash completion of dravion, the command-line client of the Dravion reader. Made from the
# client's command table when it is built.
# shellcheck shell=bash

_dravion()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD - 1]}
    local valued=" )"
        << joined({valued.begin(), valued.end()}) << R"( "

    # The command's words and arguments so far, without the options and their values; bash
    # splits --option=value into three words.
    local -a args=()
    local i word
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if [[ $word == -* ]]; then
            if [[ ${COMP_WORDS[i + 1]:-} == = ]]; then
                ((i += 2))
            elif [[ $valued == *" $word "* ]]; then
                ((i++))
            fi
            continue
        fi
        args+=("$word")
    done
    local command=${args[0]:-}
    case $command in
    )" << multiWordHeads
        << R"() command="$command ${args[1]:-}" ;;
    esac

    # The value of an option: after it, or after its "=".
    local option=
    if [[ $cur == = && $prev == -* ]]; then
        option=$prev
        cur=
    elif [[ $prev == = ]] && ((COMP_CWORD >= 2)); then
        option=${COMP_WORDS[COMP_CWORD - 2]}
    elif [[ $prev == -* && $valued == *" $prev "* ]]; then
        option=$prev
    fi
    if [[ -n $option ]]; then
        case "$command $option" in
)";
    // Each option with a completion becomes one arm of the case on "$command $option". Such an
    // option must belong to at least one command: with none the pattern is empty, which bash
    // rejects as a syntax error.
    for (const OptionSpec& option : options) {
        if (option.completion == Completion::Nothing)
            continue;
        // One pattern per command and spelling, quoted because it holds blanks: an option
        // -c/--count of tags would give "tags -c" | "tags --count".
        std::vector<std::string> cases;
        for (const CommandSpec& command : commands)
            if (option.commands & command.bit)
                for (const std::string& name : namesOf(option))
                    cases.push_back('"' + std::string(command.words) + ' ' + name + '"');
        std::string pattern;
        for (const std::string& c : cases)
            pattern += (pattern.empty() ? "" : " | ") + c;
        std::cout << "        " << pattern << ")\n";
        // Whatever is neither Nothing nor Words completes as file names here, so a new kind of
        // completion needs a branch of its own.
        if (option.completion == Completion::Words)
            std::cout << "            mapfile -t COMPREPLY < <(compgen -W \"" << option.words
                      << "\" -- \"$cur\")\n";
        else
            std::cout << "            mapfile -t COMPREPLY < <(compgen -f -- \"$cur\")\n"
                         "            compopt -o filenames 2>/dev/null\n";
        std::cout << "            ;;\n";
    }
    std::cout << R"(        esac
        return
    fi

    local options
    case $command in
)";
    for (const CommandSpec& command : commands) {
        std::vector<std::string> names;
        // Only the long names are offered; short names and aliases are still recognised above when
        // their values are completed.
        for (const OptionSpec& option : options)
            if (option.commands & command.bit)
                names.push_back("--" + std::string(option.name));
        std::cout << "    \"" << command.words << "\") options=\"" << joined(names) << "\" ;;\n";
    }
    std::vector<std::string> first;
    std::vector<std::pair<std::string, std::string>> second;
    for (const CommandSpec& command : commands) {
        const std::string words(command.words);
        const std::size_t blank = words.find(' ');
        const std::string head = words.substr(0, blank);
        // Only the last head is compared, so commands that share a first word must stand next to
        // each other in the table; otherwise the word would be offered twice and get two case arms
        // below.
        if (first.empty() || first.back() != head)
            first.push_back(head);
        if (blank != std::string::npos)
            second.emplace_back(head, words.substr(blank + 1));
    }
    // The fallback arm also serves a command of two words while only the first is typed: "buffer"
    // alone has become "buffer " with a trailing blank, which matches no command.
    std::cout << R"(    *) options="--help --version" ;;
    esac

    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
        return
    fi
    case ${#args[@]} in
    0)
        mapfile -t COMPREPLY < <(compgen -W ")"
              << joined(first) << R"(" -- "$cur")
        ;;
    *)
        case "${args[*]}" in
)";
    for (const std::string& head : first) {
        std::vector<std::string> seconds;
        for (const auto& [h, s] : second)
            if (h == head)
                seconds.push_back(s);
        // A head without second words, such as tags, gets no arm. The arms compare all the
        // arguments typed so far, so the second word is offered only directly after the first.
        if (!seconds.empty())
            std::cout << "        " << head << ") mapfile -t COMPREPLY < <(compgen -W \""
                      << joined(seconds) << "\" -- \"$cur\") ;;\n";
    }
    // A file as a command's first argument (capture FILE).
    for (const CommandSpec& command : commands)
        if (command.arguments[0].completion == Completion::File)
            std::cout << "        \"" << command.words
                      << "\")\n"
                         "            mapfile -t COMPREPLY < <(compgen -f -- \"$cur\")\n"
                         "            compopt -o filenames 2>/dev/null\n"
                         "            ;;\n";
    std::cout << R"(        esac
        ;;
    esac
}
complete -F _dravion dravion
)";
    return 0;
}
