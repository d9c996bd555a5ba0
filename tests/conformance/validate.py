#!/usr/bin/python3
"""Validates RDAP responses against the JSON Schemas beside this script.

    validate.py SCHEMA:FILE ...

SCHEMA is domain, nameserver, entity, search, error or help
(schemas/SCHEMA.json). Prints one line per file: "ok FILE", or
"invalid FILE: WHERE: WHAT" for each error; exits 1 when any file is
invalid or unreadable.
"""
import json
import os
import sys

import jsonschema

HERE = os.path.dirname(os.path.abspath(__file__))


def load_schemas():
    store = {}
    for name in sorted(os.listdir(os.path.join(HERE, "schemas"))):
        with open(os.path.join(HERE, "schemas", name), encoding="utf-8") as f:
            schema = json.load(f)
        jsonschema.Draft202012Validator.check_schema(schema)
        store[schema["$id"]] = schema
    return store


def main(args):
    store = load_schemas()
    status = 0
    for arg in args:
        kind, _, path = arg.partition(":")
        schema = store["https://schemas.vireod.invalid/rdap/%s.json" % kind]
        resolver = jsonschema.RefResolver.from_schema(schema, store=store)
        validator = jsonschema.Draft202012Validator(schema, resolver=resolver)
        try:
            with open(path, encoding="utf-8") as f:
                document = json.load(f)
        except (OSError, ValueError) as e:
            print("invalid %s: $: %s" % (path, e))
            status = 1
            continue
        errors = sorted(validator.iter_errors(document), key=lambda e: list(e.absolute_path))
        for error in errors:
            where = "$" + "".join("[%r]" % p for p in error.absolute_path)
            print("invalid %s: %s: %s" % (path, where, error.message[:300]))
        if errors:
            status = 1
        else:
            print("ok %s" % path)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
