#!/bin/sh
# The pages' tests, as a whole or by step:
#   ./run-tests.sh                  every step below, in this order
#   ./run-tests.sh build            packages (when missing or the lock changed), then the build
#   ./run-tests.sh unit             unit tests and type check
#   ./run-tests.sh browser [FILE..] browser tests of the built pages; every file when none is named
# ctest runs the steps as entries of their own, one per browser test file.
set -eu
cd "$(dirname "$0")"

build() {
  stamp=node_modules/.installed-lock
  if [ ! -d node_modules ] || ! cmp -s package-lock.json "$stamp"; then
    npm ci --prefer-offline --no-audit --no-fund
    cp package-lock.json "$stamp"
  fi
  npm run --silent build
}

unit() {
  npm run --silent test
  npm run --silent check
}

browser() {
  if [ $# -eq 0 ]; then
    npm run --silent test:browser
  else
    node --test --test-timeout=900000 "$@"
  fi
}

case "${1:-all}" in
  all) build; unit; browser ;;
  build | unit) "$1" ;;
  browser) shift; browser "$@" ;;
  *) echo "usage: $0 [build | unit | browser [FILE...]]" >&2; exit 2 ;;
esac
