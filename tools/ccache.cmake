# ccache (installed by scripts/setup.sh) for every build directory: the plain build, the sanitizer
# builds, the fuzzing build and the release build each compile the same sources with flags of
# their own, so a hit needs an earlier compile with the same flags and compiler: a second build of
# the same tree, the build after a `make clean`, another checkout. A launcher given on the command
# line or in the environment wins. Included right after project(), before any target.
if(NOT CMAKE_CXX_COMPILER_LAUNCHER AND NOT DEFINED ENV{CMAKE_CXX_COMPILER_LAUNCHER})
  find_program(HALVO_CCACHE ccache)
  if(HALVO_CCACHE)
    set(CMAKE_C_COMPILER_LAUNCHER ${HALVO_CCACHE})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${HALVO_CCACHE})
  endif()
endif()
