#include "shell/run.h"

// A release build compiles this file again with the release's version (make package).
#ifdef HALVO_PROGRAM_VERSION
int main(int argc, char** argv) { return halvo::shell::run(argc, argv, HALVO_PROGRAM_VERSION); }
#else
int main(int argc, char** argv) { return halvo::shell::run(argc, argv); }
#endif
