#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zx/base/result.h"

// Version order of each packaging world, and constraints over it.
namespace zx::vulscan {

enum class VersionScheme {
  kDpkg,    // Debian: [epoch:]upstream[-revision], "~" before everything
  kRpm,     // [epoch:]version[-release], rpmvercmp with "~" and "^"
  kApk,     // Alpine: digits, a letter, _alpha/_beta/_pre/_rc/_cvs/_svn/_git/_hg/_p suffixes, -rN
  kSemver,  // npm and most language ecosystems: major.minor.patch[-pre][+build]
  kPep440,  // Python: [N!]release[{a|b|rc}N][.postN][.devN][+local]
  kGo,      // Go modules: semver with a leading "v", pseudo-versions as pre-releases
  kMaven,   // Maven: numbers and qualifiers (alpha < beta < milestone < rc < snapshot < "" < sp)
  kGem,     // RubyGems: dot-separated segments, a letter makes a pre-release ("1.0.a" < "1.0")
  kNuGet,   // NuGet: up to four numbers, a semver pre-release compared without case
};

// Compares two versions: negative, zero or positive as a sorts before, with or after b. None
// when either text is not a version of the scheme (dpkg and rpm order every text).
std::optional<int> CompareVersions(VersionScheme scheme, std::string_view a, std::string_view b);

// True when `version` satisfies `constraint`: comparisons ("<", "<=", ">", ">=", "=", "!=")
// joined by "," (all must hold), alternatives joined by "||". An empty constraint is satisfied
// by every version. Errors name the part that does not parse.
Result<bool> SatisfiesConstraint(VersionScheme scheme, std::string_view version,
                                 std::string_view constraint);

}  // namespace zx::vulscan
