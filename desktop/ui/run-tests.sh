#!/bin/sh
# Builds the pages and runs their unit tests, type check and browser tests.
# Installs the pinned packages first when they are missing or the lock changed.
set -eu
cd "$(dirname "$0")"

stamp=node_modules/.installed-lock
if [ ! -d node_modules ] || ! cmp -s package-lock.json "$stamp"; then
  npm ci --no-audit --no-fund
  cp package-lock.json "$stamp"
fi

npm run --silent build
npm run --silent test
npm run --silent check
npm run --silent test:browser
