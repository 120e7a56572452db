// Boost.JSON compiled into the fuzz build itself (header-only mode): the
// installed library is built on libstdc++, these targets on libc++.
#include <boost/json/src.hpp>
