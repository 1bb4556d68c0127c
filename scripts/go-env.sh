# Sourced by the scripts that build Go tools into BUILD_DIR/engines/bin.
# Expects $bin_dir and $script_name; sets $go_tool and the Go environment,
# or ends the calling script with status 0 when there is no Go toolchain
# ($no_go_note says what is skipped then).
go_tool=""
if [ -x /usr/local/go/bin/go ]; then
  go_tool=/usr/local/go/bin/go
elif command -v go >/dev/null 2>&1; then
  go_tool=$(command -v go)
fi
if [ -z "$go_tool" ]; then
  echo "$script_name: no Go toolchain; $no_go_note"
  exit 0
fi

# Module and build caches outside the build folder, so a clean build does not
# fetch and compile everything again.
cache=${XDG_CACHE_HOME:-$HOME/.cache}/quillon-engines
export GOPATH="$cache/gopath"
export GOCACHE="$cache/gocache"
export GOMODCACHE="$GOPATH/pkg/mod"
export GOBIN="$bin_dir"
export GOFLAGS=-mod=mod
export GOTOOLCHAIN=local
export CGO_ENABLED=0
