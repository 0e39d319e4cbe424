# Every target's sources compile as a few units (up to 16 files each) instead of one unit per file:
# the headers nearly every file includes (the standard library, nlohmann/json, GoogleTest, GTK,
# WebKit) are read and their templates compiled once per unit rather than once per file. A build
# from nothing takes about half the compiler time, and make test makes four of them on a fresh
# machine (plain, AddressSanitizer, ThreadSanitizer, fuzzing). Names local to a file (an unnamed
# namespace, static) must therefore differ from those of the other files of its target.
# -DHALVO_UNITY_BUILD=OFF compiles file by file: a quicker rebuild after editing one file.
# Included right after project(), before any target.
option(HALVO_UNITY_BUILD "Compile each target's sources in units of up to 16 files" ON)
set(CMAKE_UNITY_BUILD ${HALVO_UNITY_BUILD})
set(CMAKE_UNITY_BUILD_BATCH_SIZE 16)
