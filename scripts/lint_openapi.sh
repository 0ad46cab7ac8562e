#!/usr/bin/env bash
# Lints the API description (docs/openapi.yaml) with the pinned linter that scripts/setup.sh
# installs into tools/openapi-lint. Runs offline once installed.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=tools/openapi-lint/node_modules/.bin/redocly
if [ ! -x "$bin" ]; then
  echo "The API description linter is not installed: run scripts/setup.sh" >&2
  exit 1
fi
export REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true NO_UPDATE_NOTIFIER=1
# Its banners (runtime notices) go to stderr and say nothing about the description.
"$bin" lint --config redocly.yaml --format stylish docs/openapi.yaml 2> >(grep -v '[║╔╚]' >&2)
