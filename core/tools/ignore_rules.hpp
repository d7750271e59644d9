// The rules of one ignore file (".gitignore", ".ignore", a repository's "info/exclude"), read
// exactly as git reads them: comments and blank lines, "\" escapes, trailing blanks, "!"
// negation, a trailing "/" for folders only, anchoring by a leading or inner "/", "**" as a
// whole component spanning folders, "*" "?" and bracket classes that never match "/".
//
//   auto rules = IgnoreRules::compile(file_bytes);        // once per file and walk
//   switch (rules.match("src/gen/x.c", EntryIs::file)) ...  // path relative to the file's folder
//
// Every pattern of a file is compiled into one automaton, so matching an entry costs one pass
// over its path whatever the number of lines.
#pragma once

#include <memory>
#include <string_view>

namespace qv::tools {

enum class EntryIs { file, folder };

// What the last matching line of a file says about a path; `none` when no line matches and
// the decision falls to the files with lower precedence.
enum class IgnoreVerdict { none, ignored, kept };

class IgnoreRules {
  public:
    IgnoreRules();
    ~IgnoreRules();
    IgnoreRules(IgnoreRules&&) noexcept;
    IgnoreRules& operator=(IgnoreRules&&) noexcept;

    // The rules of a file's bytes. Lines that can never match (an unclosed "[", a lone "\" at
    // the end) are dropped, as git's matcher never matches them.
    [[nodiscard]] static IgnoreRules compile(std::string_view contents);

    // True when the file holds no rule at all.
    [[nodiscard]] bool empty() const;

    // `path` is relative to the folder the file applies to, components separated by "/".
    [[nodiscard]] IgnoreVerdict match(std::string_view path, EntryIs kind) const;

  private:
    struct Compiled;
    std::unique_ptr<Compiled> compiled_;
};

} // namespace qv::tools
