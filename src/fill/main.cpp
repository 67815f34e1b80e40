/*
 * Passes the command line to RunDrevik and returns its result.
 */
#include "fill/drevik_menu.h"

int main(int argc, char** argv) { return fill::RunDrevik(argc, argv); }
