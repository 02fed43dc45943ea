/*
 * Hands the arguments to VesrestMain and exits with its result.
 */
#include "rest/threadmain.h"

int main(int argc, char** argv) { return vesmer::rest::VesrestMain(argc, argv); }
