# Precompiled headers: most of a translation unit's compile time here is
# spent reading Boost.JSON, fmt and GoogleTest (and Asio/Beast in the server),
# so each is read once per build instead of once per file. The libraries of
# one layer share one precompiled header (same flags); ORLAN_PCH=OFF turns
# them off, e.g. to check that every file includes what it uses.
set(ORLAN_PCH_BASE <algorithm> <cstdint> <functional> <map> <memory> <optional> <string>
    <string_view> <vector> <boost/json.hpp> <fmt/format.h>)
set(ORLAN_PCH_TEST <gtest/gtest.h>)
set(ORLAN_PCH_SERVER <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/post.hpp>
    <boost/asio/steady_timer.hpp> <boost/beast/core.hpp> <boost/beast/http.hpp>)

# orlan_precompile(<target> <header>...): the target's own precompiled header.
function(orlan_precompile target)
  if(ORLAN_PCH)
    target_precompile_headers(${target} PRIVATE ${ARGN})
  endif()
endfunction()

# orlan_precompile_reuse(<target> <from>): the target uses <from>'s header
# (both compile with the same flags and definitions).
function(orlan_precompile_reuse target from)
  if(ORLAN_PCH)
    target_precompile_headers(${target} REUSE_FROM ${from})
  endif()
endfunction()
