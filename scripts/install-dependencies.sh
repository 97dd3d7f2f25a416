#!/bin/sh
# Installs everything tolvan needs to build, run and test on Debian 12 (run as root):
# compiler and CMake, the OpenCL loader and headers, PoCL (OpenCL on the CPU),
# GoogleTest, GMP (test reference arithmetic), clang with libFuzzer, libclc
# (OpenCL builtins for AMD and NVIDIA targets: scripts/gpu-isa-counts builds the
# kernels for GPUs with it), and strace and python3 for the end-to-end tests
# (kills placed before file system calls, JSON results read back by a real parser).
# For the Windows build: MinGW-w64 with posix threads, Wine to run its tests, zip
# for the package, and m4 with a deb-src line for GMP's Debian source package,
# which scripts/build-windows.sh builds for MinGW.
set -eu
export DEBIAN_FRONTEND=noninteractive
if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
  printf '%s\n' 'Types: deb-src' 'URIs: http://deb.debian.org/debian' 'Suites: bookworm' \
    'Components: main' 'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg' \
    >/etc/apt/sources.list.d/tolvan-debian-src.sources
fi
apt-get update -qq
apt-get install -y -qq --no-install-recommends \
  build-essential cmake ca-certificates \
  ocl-icd-opencl-dev opencl-c-headers pocl-opencl-icd \
  libgtest-dev googletest libgmp-dev \
  clang libclang-rt-14-dev libclc-14 libclc-14-dev strace python3 \
  g++-mingw-w64-x86-64-posix wine64 m4 zip >/dev/null
