/*
 * Hands the command line to runMain and exits with its result.
 */
#include "main/app.h"

int main(int argc, char** argv) { return lorwick::app::runMain(argc, argv); }
