#!/usr/bin/env bash
# Builds the Windows service with Debian's mingw-w64 into $BUILD_DIR (default
# build-windows/): CourioSvc.exe and courio-settings.exe (static: they need no
# DLL beyond Windows' own), the unit tests that apply to Windows, and the NSIS
# installer CourioSvc-setup.exe. Installs what it needs through apt.
#
# What Debian ships for Windows only as source is prepared once per version,
# in $COURIO_WINDOWS_DEPS_CACHE (default /var/cache/courio/windows-deps):
# SQLite's amalgamation, made from the sqlite3 source package (its licence
# beside it), and cpp-httplib's single header from its source package.
# Extra arguments go to cmake's configure step; $BUILD_TARGETS limits the build.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-windows}
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

packages=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev
  wine wine64 nsis dpkg-dev tcl cmake googletest nlohmann-json3-dev libkainjow-mustache-dev
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Source packages need deb-src entries: the machine's own Debian sources, as
# source lines, when it has none.
enable_sources() {
  if grep -Rqs -e '^Types:.*deb-src' -e '^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/; then return; fi
  local list=/etc/apt/sources.list.d/courio-deb-src
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | $SUDO tee "$list.sources" >/dev/null
  else
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list | $SUDO tee "$list.list" >/dev/null
  fi
  $SUDO apt-get update -qq
}

sqlite_version=$(dpkg-query -W -f='${Version}' libsqlite3-0 2>/dev/null || echo unknown)
cache=${COURIO_WINDOWS_DEPS_CACHE:-/var/cache/courio/windows-deps}/sqlite-${sqlite_version//[:~+]/_}
if [ ! -f "$cache/ready" ]; then
  echo "Preparing SQLite's amalgamation and cpp-httplib's header in $cache"
  enable_sources
  $SUDO mkdir -p "$cache"
  $SUDO chown "$(id -u):$(id -g)" "$cache"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && apt-get source -qq sqlite3 cpp-httplib >/dev/null 2>&1)
  sqlite_src=$(find "$work" -maxdepth 1 -type d -name 'sqlite3-*' | head -1)
  httplib_src=$(find "$work" -maxdepth 1 -type d -name 'cpp-httplib-*' | head -1)
  mkdir -p "$work/amalgamation"
  (cd "$work/amalgamation" && "$sqlite_src/configure" --disable-tcl >/dev/null && make -s sqlite3.c >/dev/null)
  mkdir -p "$cache/sqlite" "$cache/include"
  cp "$work/amalgamation/sqlite3.c" "$work/amalgamation/sqlite3.h" "$cache/sqlite/"
  cp "$sqlite_src/LICENSE.md" "$cache/sqlite/LICENSE.md"
  cp "$sqlite_src/debian/copyright" "$cache/sqlite/copyright"
  cp "$httplib_src/httplib.h" "$cache/include/"
  cp "$httplib_src/LICENSE" "$cache/include/httplib.LICENSE"
  touch "$cache/ready"
fi
# The header-only libraries from Debian's own packages, beside them.
ln -sfn /usr/include/nlohmann "$cache/include/nlohmann"
ln -sfn /usr/include/kainjow "$cache/include/kainjow"

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$BUILD_DIR" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" -DCOURIO_WINDOWS_DEPS="$cache" \
  -DCMAKE_BUILD_TYPE=Release -DCOURIO_TESTS=ON -DCOURIO_BENCH=OFF -DCOURIO_TOOLS=ON -DCOURIO_PCH=OFF \
  "${launcher[@]}" "$@" >/dev/null
if [ -n "${BUILD_TARGETS:-}" ]; then
  # shellcheck disable=SC2086
  cmake --build "$BUILD_DIR" -j2 --target $BUILD_TARGETS
else
  cmake --build "$BUILD_DIR" -j2
  makensis -V2 -DBUILD_DIR="$PWD/$BUILD_DIR" -DSOURCE_DIR="$PWD" -DSQLITE_LICENSE="$cache/sqlite/LICENSE.md" \
    -DVERSION="$(sed -n 's/^project(CourioSvc VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)" \
    -DOUT_FILE="$PWD/$BUILD_DIR/CourioSvc-setup.exe" packaging/windows/CourioSvc.nsi
fi
