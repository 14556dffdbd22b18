#!/usr/bin/env bash
# Builds the service and its Debian package (courio-svc_<version>_<arch>.deb)
# into $BUILD_DIR (default build/). Extra arguments go to cmake's configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
BUILD_TARGETS="CourioSvc courio-settings" scripts/build.sh "$@"
(cd "$BUILD_DIR" && cpack -G DEB)
ls "$BUILD_DIR"/courio-svc_*.deb
