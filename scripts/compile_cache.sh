# The compile cache of scripts/setup and scripts/test (sourced by both).
#
# A cache the caller names with CCACHE_DIR is used as it is. Otherwise every
# clone on the machine (CI's and the developer's) shares one cache folder
# outside the clone, big enough for the release, sanitizer and fuzz trees, so
# a clean clone's build is mostly cache hits. A folder that cannot be created
# or written (not root, a read-only file system) leaves the build without a
# cache, said in one line.
#
# ccache keys each unit by the compiler, every flag and the contents of every
# header it reads, the precompiled headers included (the sloppiness settings
# in CMakeLists.txt only let it take the precompiled header's own build and
# the units that use it from the cache at all), so a tree built from the
# cache is the one a cold build makes.

# The machine-wide folder and the size it may grow to: the sanitizer tree's
# objects and precompiled headers take about 1.2 GB, the release tree's and
# the fuzz tree's less, so it holds every tree of several clones and
# revisions before the oldest entries go.
torvex_machine_cache_dir="/var/cache/pelmorotorvex/ccache"
torvex_machine_cache_size="10G"

# compile_cache_choose [FOLDER]: sets torvex_cache_dir to the cache the
# build uses (CCACHE_DIR, else FOLDER or the machine-wide folder), or to ""
# when there is none (CCACHE_DISABLE set to anything, as ccache reads it: a
# cold build, with no cache at all).
# With the machine-wide folder, torvex_kernel_cache_dir names the folder
# beside it (test-kernels) where the tests keep what NVRTC and hipRTC compile
# of the kernel text, so that the clones share those compiles too; "" leaves
# each clone its own folder. Entries there older than a week are removed (an
# NVRTC module read from there is renewed by the read).
compile_cache_choose() {
  local folder="${1:-$torvex_machine_cache_dir}" probe kernels
  torvex_cache_dir=""
  torvex_kernel_cache_dir=""
  if [ -n "${CCACHE_DISABLE+set}" ]; then
    echo "no compile cache: CCACHE_DISABLE is set; building without one" >&2
    return 0
  fi
  if [ -n "${CCACHE_DIR:-}" ]; then
    torvex_cache_dir="$CCACHE_DIR"
    return 0
  fi
  if ! command -v ccache >/dev/null; then
    echo "no compile cache: ccache is not installed; building without one" >&2
    return 0
  fi
  if mkdir -p "$folder" 2>/dev/null && probe="$(mktemp "$folder/.write-probe.XXXXXX" 2>/dev/null)"; then
    rm -f "$probe"
    torvex_cache_dir="$folder"
    # The size lives in the cache's own configuration, so builds that do not
    # come through here (ninja in a kept tree) keep to it too.
    CCACHE_DIR="$folder" ccache --max-size "$torvex_machine_cache_size" >/dev/null
    kernels="$(dirname "$folder")/test-kernels"
    if mkdir -p "$kernels" 2>/dev/null && [ -w "$kernels" ]; then
      torvex_kernel_cache_dir="$kernels"
      find "$kernels" -maxdepth 1 -type f -mtime +7 -delete 2>/dev/null || true
    fi
  else
    echo "no compile cache: $folder cannot be created or written; building without one" >&2
  fi
}

# compile_cache_hit_line STATS_LOG: one line with the share of the logged
# compilations the cache served (nothing when none was logged).
compile_cache_hit_line() {
  [ -s "$1" ] || return 0
  awk '
    $1 == "direct_cache_hit" || $1 == "preprocessed_cache_hit" { hits++ }
    $1 == "cache_miss" { misses++ }
    END {
      total = hits + misses
      if (total > 0)
        printf "compile cache hit rate: %.1f%% (%d of %d compilations)\n", 100 * hits / total, hits, total
    }' "$1"
}
