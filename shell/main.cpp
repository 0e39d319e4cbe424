#include "shell/run.h"

int main(int argc, char** argv) { return halvo::shell::run(argc, argv); }
