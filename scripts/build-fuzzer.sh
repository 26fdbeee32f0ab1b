# Sourced by the fuzz scripts: builds one libFuzzer target (AddressSanitizer
# and UBSan, clang) from its sources. Each source is its own compile through
# ccache, hashed relative to the tree, so an unchanged source is not compiled
# again, not even in another clone; only the link is redone.
# Usage: fuzz_build OUT NAME "CFLAGS" SOURCE... -- LINK-ARGUMENTS...
# Needs $root and $cxx.
fuzz_build() {
  fb_out=$1 fb_name=$2 fb_cflags=$3
  shift 3
  fb_objdir="$fb_out/obj-$fb_name"
  mkdir -p "$fb_objdir"
  fb_launcher=""
  if command -v ccache >/dev/null 2>&1; then
    # The same cache limit as the CMake builds (CMakeLists.txt).
    fb_launcher="env CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=true CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-12G} ccache"
  fi
  fb_objects=""
  while [ "$1" != "--" ]; do
    fb_rel=${1#"$root"/}
    fb_obj="$fb_objdir/$(printf '%s' "$fb_rel" | tr / _).o"
    # shellcheck disable=SC2086
    $fb_launcher "$cxx" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined \
      -fno-sanitize-recover=undefined -fdebug-prefix-map="$root"=. $fb_cflags -c "$1" -o "$fb_obj"
    fb_objects="$fb_objects $fb_obj"
    shift
  done
  shift
  # shellcheck disable=SC2086
  "$cxx" -fsanitize=fuzzer,address,undefined $fb_objects -o "$fb_out/$fb_name" "$@"
}
