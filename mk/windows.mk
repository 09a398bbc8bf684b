# 32-bit Windows build, cross-compiled with mingw-w64, and its tests under
# wine. Included by the root Makefile.
#
#   make windows        the DLLs, installed with the header and import
#                       libraries into $(WIN_BUILD)/dist
#   make test-windows   the DLLs and the whole test suite, run under wine
WIN_BUILD ?= build-win32
WIN_CMAKE  = cmake -S . -B $(WIN_BUILD) -G Ninja \
             -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw32.cmake \
             -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVX_BUILD_TOOLS=OFF

.PHONY: windows-deps windows-configure windows test-windows

windows-deps:
	@scripts/install-windows-deps.sh

windows-configure: windows-deps
	@$(WIN_CMAKE) >/dev/null

windows: windows-configure
	@cmake --build $(WIN_BUILD) -j $(JOBS) --target kvx_client_lib bek sealix
	@rm -rf $(WIN_BUILD)/dist
	@cmake --install $(WIN_BUILD) --prefix $(abspath $(WIN_BUILD))/dist --strip >/dev/null
	@echo "Windows DLLs in $(WIN_BUILD)/dist/bin, import libraries and .def in $(WIN_BUILD)/dist/lib"

test-windows: windows
	@cmake --build $(WIN_BUILD) -j $(JOBS)
	@ctest --test-dir $(WIN_BUILD) --output-on-failure -j $(JOBS)
