/*
 * Hands the command line to Main and returns its status.
 */
#include "cmd/app.hpp"

int main(int argc, char** argv) { return orlan::cmd::Main(argc, argv); }
