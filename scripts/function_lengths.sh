#!/usr/bin/env bash
# The longest function definitions of a tree, lines per definition (first line to closing brace),
# from universal-ctags' end field: scripts/function_lengths.sh [folder, default src] [count, default 10].
set -euo pipefail
dir=${1:-src}
n=${2:-10}
ctags -R --languages=C++ --kinds-C++=f --fields=+ne -x --_xformat='%{end} %{line} %N %F' "$dir" 2>/dev/null |
  awk '$1 != "" && $2 != "" { print $1 - $2 + 1, $4 ":" $2, $3 }' | sort -rn | awk -v n="$n" 'NR <= n'
