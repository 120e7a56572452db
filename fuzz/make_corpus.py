#!/usr/bin/env python3
"""Writes the seed corpora fuzz/corpus/<target>/ from the tests' fixtures and
the benchmark request. Run it again after changing those fixtures; the files
are committed, so `make fuzz` does not need it."""

import json
import os
import shutil

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "fuzz", "corpus")


def load(*parts):
    with open(os.path.join(ROOT, *parts)) as f:
        return json.load(f)


def compact(v):
    return json.dumps(v, separators=(",", ":"), ensure_ascii=False)


def write(target, name, text):
    d = os.path.join(OUT, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "w") as f:
        f.write(text)


def main():
    shutil.rmtree(OUT, ignore_errors=True)
    request = load("bench", "generate_patches_request.json")
    items = {i["uid"]: i for i in request["items"]}
    variables = {v["name"]: v["value"] for v in request["variables"]}
    norvane = ["cluster", "machine-control-plane", "machine-worker", "machine-worker-windows"]

    # Request bodies: the whole cluster, one template at a time, and the small ones.
    write("request_decoder", "cluster.json", compact(request))
    for uid, item in items.items():
        write("request_decoder", "item-" + uid + ".json", compact(dict(request, items=[item])))
    write("request_decoder", "no-items.json", compact(dict(request, items=[])))
    write("request_decoder", "discover-variables.json", compact(
        {"apiVersion": "hooks.runtime.cluster.x-k8s.io/v1alpha1", "kind": "DiscoverVariablesRequest",
         "settings": {"flavor": "default"}}))
    write("request_decoder", "empty.json", "{}")

    # A path on its first line, then the variables.
    paths = ["builtin", "builtin.cluster.name", "builtin.cluster.network.pods[0]", "nodePoolLabels[0].key",
             "domara.network", "security.imagePolicy.webhook", "DOVAN_DATA", "network.addressesFromPools[0]",
             "trust.additionalTrustedCAs[+0]", "proxy.noProxy[1]"]
    for i, path in enumerate(paths):
        write("variable_path", "path-%02d.txt" % i, path + "\n" + compact(variables))
    write("variable_path", "broken-text.txt", 'security\n{"imagePolicy":{"webhook":{"spec":{"clientKey":\\"k\\",')

    # Templates of every routed kind (both versions), the variable model and a release-data entry.
    for uid, item in items.items():
        write("template_codec", uid + ".json", compact(item["object"]))
    for name in norvane:
        write("template_codec", "norvane-" + name + ".json", compact(load("tests", "golden", "norvane",
                                                                          name + ".template.json")))
    write("template_codec", "variables.json", compact(variables))
    dovan = variables.get("DOVAN_DATA")
    if isinstance(dovan, dict) and dovan:
        write("template_codec", "dovan-data-item.json", compact(next(iter(dovan.values()))))

    # Pairs: a template and the same template patched.
    for name in norvane:
        base = os.path.join("tests", "golden", "norvane", name)
        write("jsonpatch_diff", name + ".json",
              compact(load(base + ".template.json")) + "\n" + compact(load(base + ".expected.json")))
    for uid, item in items.items():
        write("jsonpatch_diff", uid + ".json",
              compact(item["object"]) + "\n" + compact(load("tests", "golden", "realistic", uid + ".json")))
    small = [('{"a/b":1,"~":[1,2,3],"k":{"x":null}}', '{"a/b":2,"~":[1],"k":{"y":false}}'),
             ("[1,[2,3],{}]", "[1,[2],{},4]"), ('1', '"x"'), ("{}", "{}"), ('{"":[]}', '{"":[{}]}')]
    for i, (a, b) in enumerate(small):
        write("jsonpatch_diff", "small-%d.json" % i, a + " " + b)

    # Trees written as YAML: patched templates and texts that must stay texts.
    for uid in items:
        write("yaml_writer", uid + ".json", compact(load("tests", "golden", "realistic", uid + ".json")))
    write("yaml_writer", "scalars.json", compact({
        "bool": "true", "hex": "0x1F", "octal": "0o17", "float": "1e3", "tilde": "~", "yes": "yes", "null": "Null",
        "empty": "", "lines": "line1\nline2\n", "no-final-break": "a\nb", "lead": "  lead", "trail": "trail ",
        "comment": "# c", "dash": "- x", "colon": "key: v", "date": "2001-12-14", "number": 1.5, "int": -7,
        "big": 18446744073709551615, "list": [{"x": [1, None, True]}], "map": {}, "seq": [], "tab": "a\tb",
        "quote": "it's \"q\"", "unicode": "caf\u00e9 \u2028"}))
    write("yaml_writer", "top-list.json", '["a", 1, null, [], {"k": "v"}]')
    write("yaml_writer", "top-text.json", '"multi\\nline"')


if __name__ == "__main__":
    main()
