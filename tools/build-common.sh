# Shared by tools/test.sh and tools/sanitize.sh (sourced): configuring a
# build tree the way the test runs build it.

# configure <build dir> <compile flags> [cmake arguments...]: a RelWithDebInfo
# tree with the given compile flags, linked with lld; a new tree uses Ninja,
# an existing one keeps its generator.
configure() {
  local dir=$1 flags=$2 generator=()
  shift 2
  if [ ! -f "$dir/CMakeCache.txt" ]; then generator=(-G Ninja); fi
  cmake -S . -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld \
    -DCMAKE_MODULE_LINKER_FLAGS=-fuse-ld=lld "$@"
}
