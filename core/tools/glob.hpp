// File-name globs of fs_glob and of fs_search's "glob" filter, matched against a path text
// relative to the call's root ("src/main.rs"):
//
//   auto matcher = build_glob("*.rs");           // or the error "bad glob **/[x: ..."
//   if (matcher->matches("src/main.rs")) ...
//
// "*" and "?" never match "/", "**" as a whole component spans any number of folders, "\"
// escapes the next character, "[...]" is a class ("!" or "^" negates) and "{a,b}" a choice.
#pragma once

#include "base/error.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace qv::tools {

class GlobMatcher {
  public:
    explicit GlobMatcher(std::unique_ptr<re2::RE2> compiled);
    ~GlobMatcher();
    GlobMatcher(GlobMatcher&&) noexcept;
    GlobMatcher& operator=(GlobMatcher&&) noexcept;

    // Whether the whole path text matches.
    [[nodiscard]] bool matches(std::string_view path_text) const;

  private:
    std::unique_ptr<re2::RE2> compiled_;
};

// Blanks around the pattern and every leading "./" go; a pattern without "/" then gets "**/"
// in front, so that a bare name matches at any depth. Fails with "bad glob {prepared}: {why}".
[[nodiscard]] Result<GlobMatcher> build_glob(std::string_view pattern);

} // namespace qv::tools
