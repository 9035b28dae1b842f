/*
 * Hands the command line to fnh_main, whose result becomes the exit status.
 */
#include "fnh_main.h"

int main(int argc, char** argv) { return fnh_main(argc, argv); }
