#!/usr/bin/env bash
# CI stage: the 32-bit Windows DLLs cross-built with mingw-w64, then the test
# suite, the export-table check and the C ABI test under wine, the DLLs'
# version information, and an application built with clang-cl and lld-link
# /SAFESEH against kvx_client_lib.lib, run under wine. Installs the cross
# toolchain, the LLVM tools and wine first when they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)
make --no-print-directory test-windows
echo "windows stage took $(($(date +%s) - start)) s"
