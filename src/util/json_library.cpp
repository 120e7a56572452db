// Boost.JSON's compiled part (parser, serializer, containers), built into the
// program from the library's headers rather than linked as a shared library:
// the calls stay inside the executable, without the shared library's
// position-independent indirections (about 3% fewer instructions per
// GeneratePatches request), and the fuzz build, on another standard library,
// compiles the same file.
#include <boost/json/src.hpp>
