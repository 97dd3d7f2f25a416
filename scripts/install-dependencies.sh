#!/bin/sh
# Installs everything tolvan needs to build, run and test on Debian 12 (run as root):
# compiler and CMake, the OpenCL loader and headers, PoCL (OpenCL on the CPU),
# GoogleTest, GMP (test reference arithmetic), clang with libFuzzer, libclc
# (OpenCL builtins for AMD and NVIDIA targets: scripts/gpu-isa-counts builds the
# kernels for GPUs with it), and strace and python3 for the end-to-end tests
# (kills placed before file system calls, JSON results read back by a real parser).
set -eu
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends \
  build-essential cmake ca-certificates \
  ocl-icd-opencl-dev opencl-c-headers pocl-opencl-icd \
  libgtest-dev googletest libgmp-dev \
  clang libclang-rt-14-dev libclc-14 libclc-14-dev strace python3 >/dev/null
