/*
 * Passes the command line to VeshardMain, whose return value becomes the exit status.
 */
#include "hardware/threadmain.h"

int main(int argc, char** argv) { return vesmer::hardware::VeshardMain(argc, argv); }
