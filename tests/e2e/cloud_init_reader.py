"""cloud-init's own reading of user data, many documents in one process.

Run with cloud-init's interpreter (the one named on the first line of the
`cloud-init` command), not with the test's: it imports the `cloudinit` package
that Debian's cloud-init installs. Reads requests from standard input, one
JSON object a line, until the input ends:

    {"instance_data": {...}, "documents": [{"name": ..., "user_data": ...}, ...]}

and answers each with one line, a JSON list of one object per document, in
order:

    {"name", "errors": [...], "rendered": text or null, "config": the YAML read
     back (or null), "files": [{"path", "content_b64", "mode"}]}

Each step is the code that the command-line tools run:

- render: `cloud-init devel render USER_DATA --instance-data FILE`, i.e.
  cloudinit.handlers.jinja_template.render_jinja_payload_from_file, which
  cloud-init also uses at boot for a "## template: jinja" part; a variable
  left undefined (rendered as CI_MISSING_JINJA_VAR/...) counts as an error;
- schema: `cloud-init schema --config-file FILE`, i.e.
  cloudinit.config.schema.validate_cloudconfig_file against the full schema;
- the YAML as cloud-init loads cloud-config (cloudinit.safeyaml.load);
- write_files: each entry's bytes and mode as cc_write_files decodes them
  (canonicalize_extraction, extract_contents, decode_perms).
"""

import base64
import contextlib
import io
import json
import logging
import os
import sys
import tempfile


def main():
    # Imported here: a missing package is then one clear traceback.
    from cloudinit import safeyaml
    from cloudinit.config import cc_write_files, schema
    from cloudinit.handlers import jinja_template
    from cloudinit.templater import MISSING_JINJA_PREFIX

    # jsonschema missing would make validate_cloudconfig_schema skip every check.
    schema.get_jsonschema_validator()

    full_schema = schema.get_schema()
    for line in sys.stdin:
        request = json.loads(line)
        results = []
        with tempfile.TemporaryDirectory(prefix="cloud-init-") as scratch:
            instance_data = os.path.join(scratch, "instance-data.json")
            with open(instance_data, "w") as f:
                json.dump(request["instance_data"], f)
            for n, doc in enumerate(request["documents"]):
                results.append(read_document(doc, os.path.join(scratch, "user-data-%d" % n), instance_data,
                                             full_schema, safeyaml, cc_write_files, schema, jinja_template,
                                             MISSING_JINJA_PREFIX))
        sys.stdout.write(json.dumps(results) + "\n")
        sys.stdout.flush()


def read_document(doc, path, instance_data, full_schema, safeyaml, cc_write_files, schema, jinja_template,
                  missing_prefix):
    result = {"name": doc["name"], "errors": [], "rendered": None, "config": None, "files": []}
    errors = result["errors"]
    user_data = doc["user_data"]
    with open(path, "w") as f:
        f.write(user_data)

    if user_data.startswith("## template: jinja"):
        try:
            rendered = jinja_template.render_jinja_payload_from_file(
                payload=user_data, payload_fn=path, instance_data_file=instance_data)
        except Exception as e:  # the command-line tool ends on these too
            errors.append("render: %s: %s" % (type(e).__name__, e))
            return result
        if not rendered:
            errors.append("render: cloud-init could not render the template")
            return result
        if missing_prefix in rendered:
            errors.append("render: undefined jinja variable: %s" % rendered[rendered.index(missing_prefix):][:80])
        with open(path, "w") as f:
            f.write(rendered)
    else:
        rendered = user_data
    result["rendered"] = rendered

    # validate_cloudconfig_file prints schema deprecations on standard output.
    printed = io.StringIO()
    try:
        with contextlib.redirect_stdout(printed):
            schema.validate_cloudconfig_file(path, full_schema)
    except (schema.SchemaValidationError, RuntimeError) as e:
        errors.append("schema: %s" % e)
    except Exception as e:
        errors.append("schema: %s: %s" % (type(e).__name__, e))

    try:
        config = safeyaml.load(rendered)
    except Exception as e:
        errors.append("yaml: %s" % e)
        return result
    result["config"] = json.loads(json.dumps(config, default=str))
    if not isinstance(config, dict):
        return result

    for i, entry in enumerate(config.get("write_files") or []):
        try:
            extractions = cc_write_files.canonicalize_extraction(entry.get("encoding"))
            contents = cc_write_files.extract_contents(entry.get("content", ""), extractions)
            if isinstance(contents, str):
                contents = contents.encode()
            mode = cc_write_files.decode_perms(entry.get("permissions"), cc_write_files.DEFAULT_PERMS)
        except Exception as e:
            errors.append("write_files[%d] (%s): %s: %s" % (i, entry.get("path"), type(e).__name__, e))
            continue
        result["files"].append({"path": entry.get("path"), "content_b64": base64.b64encode(contents).decode(),
                                "mode": mode})
    return result


if __name__ == "__main__":
    # cloud-init's warnings (undecodable permissions, unknown encodings) go to
    # standard error, where the test shows them on failure.
    logging.basicConfig(stream=sys.stderr, level=logging.WARNING)
    main()
