#!/usr/bin/env python3
"""Writes one large GeneratePatches request: the cluster variables of
generate_patches_request.json and N items that cycle through its six templates,
each with its own uid. Used by large_request.sh.

    bench/make_large_request.py N OUTPUT [INDENT]

Compact by default; with INDENT, pretty-printed by that many spaces (the same
items in a larger body).
"""

import json
import os
import sys


def large_request(n):
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "generate_patches_request.json")) as f:
        base = json.load(f)
    shapes = base["items"]
    items = []
    for i in range(n):
        item = dict(shapes[i % len(shapes)])
        item["uid"] = "%s-%d" % (item["uid"], i)
        items.append(item)
    base["items"] = items
    return base


def main():
    n, out = int(sys.argv[1]), sys.argv[2]
    indent = int(sys.argv[3]) if len(sys.argv) > 3 else None
    with open(out, "w") as f:
        if indent is None:
            json.dump(large_request(n), f, separators=(",", ":"))
        else:
            json.dump(large_request(n), f, indent=indent)


if __name__ == "__main__":
    main()
