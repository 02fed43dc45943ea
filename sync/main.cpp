/*
 * Passes the command line to VessynMain, whose result becomes the process's exit status.
 */
#include "sync/threadmain.h"

int main(int argc, char** argv) { return vesmer::sync::VessynMain(argc, argv); }
