#!/bin/sh
# Fresh machine to a real factor: installs the dependencies, builds, and runs
# tolvan on M60003157 from 2^58 to 2^59, which holds the factor
# 408562984931337799 (k = 3404512407).
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-dependencies.sh
sh scripts/build.sh
cd build
./tolvan -d 11 -tf 60003157 58 59
