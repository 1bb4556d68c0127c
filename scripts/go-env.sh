# Sourced by the scripts that build Go tools into BUILD_DIR/engines/bin.
# Expects $root, $build_dir (relative ones are taken from $root),
# $script_name, and the pinned build: $go_module, $go_version and, when the
# build takes tags, $go_tags; sets $bin_dir, $go_tool and the Go
# environment, or ends the calling script with status 0 when there is no Go
# toolchain ($no_go_note says what is skipped then).
case $build_dir in
  /*) ;;
  *) build_dir=$root/$build_dir ;;
esac
bin_dir=$build_dir/engines/bin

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

# installed FILE: true when FILE is the pinned build, a Go build of
# $go_module at $go_version (with exactly the tags $go_tags, when set).
installed() {
  [ -x "$1" ] || return 1
  info=$("$go_tool" version -m "$1" 2>/dev/null) || return 1
  printf '%s\n' "$info" | grep -q "mod[[:space:]]*$go_module[[:space:]]*$go_version" || return 1
  [ -z "${go_tags:-}" ] || printf '%s\n' "$info" | grep -q -- "-tags=$go_tags\$"
}

# keep_pinned NAME WHAT: ends the calling script with status 0 when
# $bin_dir/NAME is the pinned build, or once the cache has put it there.
keep_pinned() {
  if installed "$bin_dir/$1"; then
    echo "$script_name: $2 already in $bin_dir"
    exit 0
  fi
  if from_cache "$1"; then
    echo "$script_name: $2 from the cache $cached_bin"
    exit 0
  fi
}
