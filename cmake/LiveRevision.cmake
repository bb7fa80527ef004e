# Writes the source that holds the version and the git revision of the build
# (run as a script, cmake -P, at every build):
#   VERSION     the project's version
#   SOURCE_DIR  the top of the source tree
#   OUTPUT      the source file to write
#   GIT         the git program (empty: none)
#   REVISION    a revision that wins over git's (empty: ask git)
# The revision is git's short hash of HEAD, with "-dirty" when tracked files
# differ from it, and empty when the source tree is not the top of a git work
# tree (a tarball, or a copy inside another repository). The file is written
# only when its text changes, so that an unchanged revision rebuilds nothing.

set(revision "${REVISION}")
if(revision STREQUAL "" AND GIT)
    execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" rev-parse --show-toplevel
        OUTPUT_VARIABLE top RESULT_VARIABLE failed
        OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT failed)
        file(REAL_PATH "${top}" top)
        file(REAL_PATH "${SOURCE_DIR}" source)
    endif()
    if(NOT failed AND top STREQUAL source)
        execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" rev-parse --short=7 HEAD
            OUTPUT_VARIABLE hash RESULT_VARIABLE failed
            OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        if(NOT failed)
            set(revision "${hash}")
            # --no-optional-locks: a build never takes the index's lock from
            # a git command that runs at the same time.
            execute_process(
                COMMAND "${GIT}" --no-optional-locks -C "${SOURCE_DIR}"
                    status --porcelain --untracked-files=no
                OUTPUT_VARIABLE changes RESULT_VARIABLE failed ERROR_QUIET)
            if(NOT failed AND NOT changes STREQUAL "")
                string(APPEND revision "-dirty")
            endif()
        endif()
    endif()
endif()
# The revision goes into a string literal: only the characters of a hash, a
# tag or a Debian revision pass.
string(REGEX REPLACE "[^A-Za-z0-9._+~-]" "" revision "${revision}")

set(text "// Generated at build time by cmake/LiveRevision.cmake: do not edit.
#include \"build_info/build_info.hpp\"

namespace build_info {

std::string_view version() noexcept {
    return \"${VERSION}\";
}

std::string_view revision() noexcept {
    return \"${revision}\";
}

}  // namespace build_info
")
set(old "")
if(EXISTS "${OUTPUT}")
    file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
    file(WRITE "${OUTPUT}" "${text}")
endif()
