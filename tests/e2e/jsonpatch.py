"""A strict RFC 6902 applier for the end-to-end tests.

Every operation must find its target: an "add" needs an existing parent, a
"remove" or "replace" an existing member or element, as the topology
controller's applier requires. apply_patch(doc, ops) returns a new document
and raises PatchError on the first operation that does not apply.
"""

import copy
import json


class PatchError(Exception):
    pass


def _tokens(pointer):
    if pointer == "":
        return []
    if not pointer.startswith("/"):
        raise PatchError("pointer must start with /: %r" % pointer)
    return [t.replace("~1", "/").replace("~0", "~") for t in pointer[1:].split("/")]


def _index(token, limit):
    if not token.isdigit() or (len(token) > 1 and token[0] == "0"):
        raise PatchError("bad array index %r" % token)
    i = int(token)
    if i > limit:
        raise PatchError("array index %d out of range" % i)
    return i


def _parent(doc, tokens, path):
    cur = doc
    for t in tokens[:-1]:
        if isinstance(cur, dict):
            if t not in cur:
                raise PatchError("missing member %r in %s" % (t, path))
            cur = cur[t]
        elif isinstance(cur, list):
            if not cur:
                raise PatchError("missing element %r in %s" % (t, path))
            cur = cur[_index(t, len(cur) - 1)]
        else:
            raise PatchError("path %s goes through a scalar" % path)
    return cur


def apply_patch(doc, ops):
    doc = copy.deepcopy(doc)
    for op in ops:
        kind, path = op["op"], op["path"]
        tokens = _tokens(path)
        if not tokens:
            if kind in ("add", "replace"):
                doc = copy.deepcopy(op["value"])
                continue
            raise PatchError("unsupported root operation %s" % kind)
        parent = _parent(doc, tokens, path)
        last = tokens[-1]
        if kind == "add":
            value = copy.deepcopy(op["value"])
            if isinstance(parent, dict):
                parent[last] = value
            elif isinstance(parent, list):
                if last == "-":
                    parent.append(value)
                else:
                    parent.insert(_index(last, len(parent)), value)
            else:
                raise PatchError("add into a scalar at %s" % path)
        elif kind in ("remove", "replace"):
            if isinstance(parent, dict):
                if last not in parent:
                    raise PatchError("%s of missing member %s" % (kind, path))
                if kind == "remove":
                    del parent[last]
                else:
                    parent[last] = copy.deepcopy(op["value"])
            elif isinstance(parent, list):
                if not parent:
                    raise PatchError("%s in empty list %s" % (kind, path))
                i = _index(last, len(parent) - 1)
                if kind == "remove":
                    del parent[i]
                else:
                    parent[i] = copy.deepcopy(op["value"])
            else:
                raise PatchError("%s in a scalar at %s" % (kind, path))
        else:
            raise PatchError("unsupported op %s" % kind)
    return doc


def apply_patch_text(doc, patch_text):
    return apply_patch(doc, json.loads(patch_text))
