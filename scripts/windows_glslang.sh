#!/usr/bin/env bash
# glslang for the Windows build: Debian's source package, fetched through a
# private apt configuration (a deb-src entry for the system's own mirror; the
# system's sources stay as they are) and cross-built with mingw-w64 into a
# prefix outside the clone. The prefix is keyed by the source version and
# the compiler version and reused while the key holds.
# Prints the prefix as its last line of output; with --reuse only a prefix
# already there is used, and the line is empty without one.
set -euo pipefail
cd "$(dirname "$0")/.."

JOBS=${JOBS:-8}
CXX_WIN=x86_64-w64-mingw32-g++-posix
ROOT=${TOVRA_GLSLANG_ROOT:-${XDG_CACHE_HOME:-$HOME/.cache}/tovra/glslang-mingw}
mkdir -p "$ROOT"
ROOT=$(cd "$ROOT" && pwd)

# The system's own mirror and suites as deb-src entries, in a private apt
# configuration; its index is fetched once and kept with the prefixes.
apt_dir=$ROOT/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources > "$apt_dir/src.sources"
apt_options=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt_dir"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o APT::Sandbox::User=root)
if [[ ${TOVRA_GLSLANG_REFRESH:-0} == 1 ]] || ! compgen -G "$apt_dir/lists/*Sources" > /dev/null; then
  apt-get "${apt_options[@]}" -qq update >&2
fi
version=$(apt-cache "${apt_options[@]}" showsrc glslang | sed -n 's/^Version: //p' | sort -V | tail -n1)
[[ -n $version ]] || { echo "no glslang source package on the mirror" >&2; exit 1; }

compiler_id=$("$CXX_WIN" --version | head -n1)-$(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix)
key=$(printf '%s\n%s\n' "$version" "$compiler_id" | sha256sum | cut -c1-16)
prefix=$ROOT/$key
if [[ -f $prefix/key && -f $prefix/lib/cmake/glslang/glslang-config.cmake ]]; then
  echo "glslang $version for Windows: reusing $prefix" >&2
  echo "$prefix"
  exit 0
fi

if [[ ${1:-} == --reuse ]]; then
  echo "glslang $version for Windows: no prefix $prefix; the Vulkan module is not built" >&2
  echo ""
  exit 0
fi

started=$(date +%s)
work=$ROOT/work-$key
rm -rf "$work" "$prefix"
mkdir -p "$work/fetch"
(cd "$work/fetch" && apt-get "${apt_options[@]}" -qq source --download-only "glslang=$version" >&2)
dpkg-source -x "$work/fetch"/glslang_*.dsc "$work/src" >&2

# The module calls GlslangToSpv only: no optimizer (no SPIRV-Tools), no
# tools, no tests; HLSL stays on. ccache sits in front of the compilers.
launcher=()
if command -v ccache > /dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" "${launcher[@]}" \
  -DBUILD_SHARED_LIBS=OFF -DENABLE_OPT=OFF -DENABLE_HLSL=ON -DBUILD_EXTERNAL=OFF \
  -DENABLE_GLSLANG_BINARIES=OFF -DENABLE_SPVREMAPPER=OFF -DENABLE_CTEST=OFF -DBUILD_TESTING=OFF \
  -DENABLE_PCH=OFF >&2
nice -n 10 cmake --build "$work/build" -j "$JOBS" >&2
cmake --install "$work/build" >&2
printf '%s\n%s\n' "$version" "$compiler_id" > "$prefix/key"
rm -rf "$work"
echo "glslang $version for Windows built in $(( $(date +%s) - started )) s: $prefix" >&2
echo "$prefix"
