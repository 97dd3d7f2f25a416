#!/bin/sh
# Cross-builds tolvan.exe and its tests for 64-bit Windows with MinGW-w64 into
# build-windows/, and packs tolvan.exe, the kernel files, tolvan.ini and the
# README into build-windows/tolvan-windows-x86_64.zip. The test reference needs
# GMP, which Debian ships for Linux only: its Debian source package is built
# once with MinGW into build-windows/deps/ (needs the deb-src line that
# scripts/install-dependencies.sh adds).
set -eu
cd "$(dirname "$0")/.."
root="$(pwd)"
out="$root/build-windows"
deps="$out/deps"
host=x86_64-w64-mingw32
jobs="$(nproc)"

if [ ! -f "$deps/gmp/lib/libgmp.a" ]; then
  echo "-- building GMP for $host"
  rm -rf "$deps/src" && mkdir -p "$deps/src"
  (cd "$deps/src" && apt-get source --download-only -qq gmp >/dev/null 2>&1)
  tar -C "$deps/src" -xf "$(ls "$deps"/src/gmp_*.orig.tar.* | head -n 1)"
  src="$(ls -d "$deps"/src/gmp-*/ | head -n 1)"
  # Debian's tarball leaves out the manual, which configure still lists.
  mkdir -p "$src/doc"
  [ -f "$src/doc/Makefile.in" ] || printf 'all:\ninstall:\ncheck:\nclean:\ndistclean:\n' >"$src/doc/Makefile.in"
  mkdir -p "$deps/src/build"
  (cd "$deps/src/build" &&
   "$src/configure" --host=$host --disable-shared --enable-static --prefix="$deps/gmp" \
     CC=$host-gcc-posix >configure.log 2>&1 &&
   make -j"$jobs" >make.log 2>&1 && make install >install.log 2>&1) ||
    { echo "GMP build failed, see $deps/src/build/*.log"; exit 1; }
fi

cmake -S . -B "$out" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/windows/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DTOLVAN_BENCH=OFF -DTOLVAN_GMP_ROOT="$deps/gmp" >/dev/null
cmake --build "$out" -j"$jobs"

stage="$out/package/tolvan"
rm -rf "$out/package" && mkdir -p "$stage"
$host-strip -o "$stage/tolvan.exe" "$out/tolvan.exe"
cp kernels/*.cl kernels/*.h tolvan.ini README.md "$stage/"
rm -f "$out/tolvan-windows-x86_64.zip"
(cd "$out/package" && zip -q -r "$out/tolvan-windows-x86_64.zip" tolvan)
echo "-- $out/tolvan-windows-x86_64.zip"
