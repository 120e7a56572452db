#!/usr/bin/env python3
"""The layers of src/ and what each may include.

    cmd -> admin -> server -> api -> util
    cmd -> preview -> handlers -> patches -> helpers, topologymutation -> api -> util
    admin -> patches

cmd is the process entry (flags, start-up, `render`), admin the plain-HTTP
side (probes, metrics, profiler), server the HTTPS transport. A folder
includes its own headers and those of the layers below it, never one above or
beside it; the transport's libraries (Asio, Beast, OpenSSL, nghttp2) are
included only by the server and the admin listeners. Run with the source folder; exits 1 listing
every include that breaks the rule. `--self-test` shows that it does fail on
such includes.
"""
import os
import re
import sys
import tempfile

# What each folder below src/ may include besides itself.
ALLOWED = {
    "util": set(),
    "api": {"util"},
    "helpers": {"api", "util"},
    "topologymutation": {"api", "util"},
    "patches": {"helpers", "api", "util"},
    "handlers": {"patches", "helpers", "topologymutation", "api", "util"},
    "preview": {"handlers", "patches", "helpers", "topologymutation", "api", "util"},
    "server": {"api", "util"},
    "admin": {"server", "patches", "api", "util"},
    "cmd": {"admin", "server", "preview", "handlers", "patches", "helpers", "topologymutation", "api", "util"},
}
# The folders that may include the transport's libraries.
NETWORK = {"server", "admin"}
TRANSPORT = re.compile(r"^#include\s*<(boost/(asio|beast)|openssl/|nghttp2/)")
PROJECT = re.compile(r'^#include\s*"([a-z_0-9]+)/')


def violations(src):
    found = []
    for folder in sorted(os.listdir(src)):
        path = os.path.join(src, folder)
        if not os.path.isdir(path):
            continue
        if folder not in ALLOWED:
            found.append("%s: a folder without a layer (add it to ALLOWED in %s)" % (folder, __file__))
            continue
        for root, _, files in os.walk(path):
            for name in sorted(files):
                if not name.endswith((".cpp", ".hpp", ".h")):
                    continue
                file = os.path.join(root, name)
                rel = os.path.relpath(file, src)
                with open(file, encoding="utf-8") as f:
                    for number, line in enumerate(f, 1):
                        m = PROJECT.match(line)
                        if m and m.group(1) != folder and m.group(1) not in ALLOWED[folder]:
                            found.append("%s:%d: %s may not include %s/ (%s)" %
                                         (rel, number, folder, m.group(1), line.strip()))
                        if folder not in NETWORK and TRANSPORT.match(line):
                            found.append("%s:%d: the transport's headers stay in server/ and admin/ (%s)" %
                                         (rel, number, line.strip()))
    return found


def self_test():
    with tempfile.TemporaryDirectory() as src:
        for folder, text in (("util", '#include "api/codec.hpp"\n'),
                             ("api", '#include "util/json.hpp"\n'),
                             ("patches", '#include <boost/asio/io_context.hpp>\n#include "handlers/x.hpp"\n'),
                             ("helpers", '#include "patches/patches.hpp"\n'),
                             ("server", '#include "admin/observability.hpp"\n#include "handlers/handlers.hpp"\n'),
                             ("admin", '#include <boost/beast/http.hpp>\n#include "cmd/flags.hpp"\n'),
                             ("cmd", '#include "admin/profiler.hpp"\n#include <nghttp2/nghttp2.h>\n')):
            os.makedirs(os.path.join(src, folder))
            with open(os.path.join(src, folder, "a.cpp"), "w") as f:
                f.write(text)
        found = violations(src)
    expected = ["util/a.cpp:1: util may not include api/",
                "patches/a.cpp:1: the transport's headers",
                "patches/a.cpp:2: patches may not include handlers/",
                "helpers/a.cpp:1: helpers may not include patches/",
                "server/a.cpp:1: server may not include admin/",
                "server/a.cpp:2: server may not include handlers/",
                "admin/a.cpp:2: admin may not include cmd/",
                "cmd/a.cpp:2: the transport's headers"]
    missing = [e for e in expected if not any(v.startswith(e) for v in found)]
    if missing or len(found) != len(expected):
        print("self-test failed: found %r" % found)
        return 1
    print("self-test: the %d breaking includes were found" % len(found))
    return 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..", "src")
    found = violations(src)
    for v in found:
        print(v)
    if found:
        print("%d includes break the layering" % len(found))
        return 1
    print("layering: every include of %s follows the layers" % os.path.abspath(src))
    return 0


if __name__ == "__main__":
    sys.exit(main())
