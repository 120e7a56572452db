/*
 * Program entry point, which passes its arguments on to the server's Main.
 */
#include "server/app.hpp"

int main(int argc, char** argv) { return orlan::server::Main(argc, argv); }
