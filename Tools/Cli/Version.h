// The version errlog-sim reports: the project's, from CMake's project(), and
// `git describe` of the tree it was built from (empty outside a git tree).
#pragma once

namespace errlogsim {

extern const char kErrlogSimVersion[];
extern const char kErrlogSimGitDescribe[];

}  // namespace errlogsim
