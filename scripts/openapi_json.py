#!/usr/bin/env python3
"""Makes docs/openapi.json from docs/openapi.yaml, the description's source.

  python3 scripts/openapi_json.py          writes docs/openapi.json
  python3 scripts/openapi_json.py --check  exits 1 when docs/openapi.json does not match the YAML

The service embeds the JSON at build time, so it never parses YAML.
"""
import json
import os
import sys

import yaml

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
yaml_path = os.path.join(root, "docs", "openapi.yaml")
json_path = os.path.join(root, "docs", "openapi.json")


def render():
    with open(yaml_path, encoding="utf-8") as f:
        doc = yaml.safe_load(f)
    return json.dumps(doc, indent=1, ensure_ascii=True) + "\n"


def main():
    text = render()
    if len(sys.argv) > 1 and sys.argv[1] == "--check":
        try:
            with open(json_path, encoding="utf-8") as f:
                current = f.read()
        except OSError:
            current = None
        if current != text:
            print("docs/openapi.json does not match docs/openapi.yaml; run: python3 scripts/openapi_json.py",
                  file=sys.stderr)
            return 1
        print("docs/openapi.json matches docs/openapi.yaml")
        return 0
    with open(json_path, "w", encoding="utf-8") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
