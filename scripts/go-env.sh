# Sourced by the scripts that build Go tools into BUILD_DIR/engines/bin.
# Expects $bin_dir, $script_name and a function `installed FILE` (true when
# FILE is the pinned build); sets $go_tool and the Go environment, or ends
# the calling script with status 0 when there is no Go toolchain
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

# Every pinned build is kept in the cache as well, so that a new build
# folder takes it from there instead of building (and fetching) again.
cached_bin="$cache/bin"

# from_cache NAME: puts the cached NAME into $bin_dir when it is the pinned build.
from_cache() {
  installed "$cached_bin/$1" || return 1
  mkdir -p "$bin_dir"
  cp -f "$cached_bin/$1" "$bin_dir/$1.new" && mv -f "$bin_dir/$1.new" "$bin_dir/$1"
}

# to_cache NAME: keeps the NAME just built in the cache.
to_cache() {
  mkdir -p "$cached_bin"
  cp -f "$bin_dir/$1" "$cached_bin/$1.new" && mv -f "$cached_bin/$1.new" "$cached_bin/$1"
}
