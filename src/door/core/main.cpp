// The door: one call, local or from the board's drop file.
#include "door/core/main_menu.h"

int main(int argc, char** argv) { return door::RunDoor(argc, argv); }
