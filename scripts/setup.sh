#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with, when any is missing.
set -euo pipefail
pkgs=(build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
      libgtest-dev libgmock-dev libbenchmark-dev libssl-dev libsqlite3-dev zlib1g-dev libzip-dev
      libargon2-dev libcurl4-openssl-dev curl python3
      python3-yaml  # scripts/openapi_json.py, which makes docs/openapi.json from docs/openapi.yaml
      zip          # the backup bench's yardstick (bench/consolidate_bench.cpp)
      chromium   # headless, for the browser test of the API guard
      nginx-light)  # the echo bench's yardstick (bench/echo_nginx_bench.cpp); the bench skips without it
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js for the API description linter; any installed npm will do.
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

# The API description linter, pinned by tools/openapi-lint/package-lock.json and installed once;
# scripts/lint_openapi.sh then runs it offline.
lint_dir="$(cd "$(dirname "$0")/.." && pwd)/tools/openapi-lint"
lint_wanted=$(node -p "require('$lint_dir/package.json').devDependencies['@redocly/cli']")
lint_version=$(node -p "require('$lint_dir/node_modules/@redocly/cli/package.json').version" 2>/dev/null || true)
if [ "$lint_version" != "$lint_wanted" ]; then
  echo "Installing @redocly/cli $lint_wanted into tools/openapi-lint"
  npm ci --prefix "$lint_dir" --no-audit --no-fund --loglevel=error
fi
