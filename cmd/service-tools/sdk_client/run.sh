#!/usr/bin/env bash
# Installs the official MCP TypeScript SDK into a folder of the build tree and runs client.mjs,
# a client we did not write the protocol side of, against the mcp program.
# Usage: run.sh <mcp program> <work folder>. Exit code 77: the npm registry cannot be reached.
set -euo pipefail
mcp=$1
dir=$2
here=$(cd "$(dirname "$0")" && pwd)
sdk=@modelcontextprotocol/sdk
version=1.32.3

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "skipped: node and npm are needed to install $sdk"
  exit 77
fi

mkdir -p "$dir"
installed=$(node -e "try{console.log(require('$dir/node_modules/$sdk/package.json').version)}catch{}")
if [ "$installed" != "$version" ]; then
  [ -f "$dir/package.json" ] || echo '{"private": true}' >"$dir/package.json"
  if ! npm install --prefix "$dir" --no-audit --no-fund --loglevel=error "$sdk@$version"; then
    if ! timeout 60 npm ping >/dev/null 2>&1; then
      echo "skipped: the npm registry cannot be reached"
      exit 77
    fi
    echo "npm install of $sdk@$version failed"
    exit 1
  fi
fi

cp "$here/client.mjs" "$dir/client.mjs"
exec node "$dir/client.mjs" "$mcp"
