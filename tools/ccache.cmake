# ccache (installed by scripts/setup.sh) for every build directory: the plain build, the sanitizer
# builds, the fuzzing build and the release build each compile the same sources with flags of
# their own, so a hit needs an earlier compile with the same flags and compiler: a second build of
# the same tree, the build after a `make clean`, another checkout. A launcher given on the command
# line or in the environment wins. Included right after project(), before any target.
#
# ccache sees the paths under the checkout as relative ones (base_dir) and leaves the build
# directory out of the key (hash_dir off), so that a file compiled on its own hits what another
# checkout in another directory compiled with the same flags (a -DHALVO_UNITY_BUILD=OFF build, the
# npm packages' SQLite). The unity units (tools/unity.cmake) include their files by absolute path,
# so they hit only within one checkout. The cost: a program served from the cache names the first
# checkout's build directory in its debug information.
if(NOT CMAKE_CXX_COMPILER_LAUNCHER AND NOT DEFINED ENV{CMAKE_CXX_COMPILER_LAUNCHER})
  find_program(HALVO_CCACHE ccache)
  find_program(HALVO_ENV env)
  if(HALVO_CCACHE AND HALVO_ENV)
    get_filename_component(_halvo_checkout ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
    set(_halvo_launcher ${HALVO_ENV} CCACHE_BASEDIR=${_halvo_checkout} CCACHE_NOHASHDIR=1 ${HALVO_CCACHE})
    set(CMAKE_C_COMPILER_LAUNCHER ${_halvo_launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${_halvo_launcher})
  endif()
endif()
