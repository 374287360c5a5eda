# Front door for the CMake build.
#   make        release build of the library and the programs
#   make test   build, then run every test through ctest
#   make demo   build the programs, make a sample map, pack it with gmfkit,
#               report it with tallix, turn it into a KML super-overlay with
#               mosaiq and write its tile footprints as GeoJSON with gmfkit;
#               with GDAL, also a GeoTIFF, a KMZ and a picture of it with
#               gmfexport
#   make install [PREFIX=/usr/local]   the programs, man pages, library,
#               headers, CMake package and gmf.pc under PREFIX
#   make test-sanitize   every test again, built with AddressSanitizer and
#                        UndefinedBehaviorSanitizer, in build-sanitize/
#   make bench  benchmarks against tar and a floor program, gmfexport
#               against GDAL's own programs, gmfimport against
#               gdal_translate -of BMP, and the GDAL driver GMF against
#               gmfexport's outputs (bench/RESULTS.md)
#   make fuzz [FUZZ_SECONDS=600] [FUZZ_TARGETS="gmf_read ..."]
#                        runs each libFuzzer target (needs clang and
#                        libclang-rt-14-dev), in build-fuzz/
#   make format reformats the sources with clang-format (.clang-format);
#               make format-check only checks them (CI runs it)
#   make check-bare   (as root, not in CI: needs debootstrap, the Debian
#               mirror and several minutes) the README's two set-up commands
#               on a freshly made minimal Debian 12, as root and as a user
#               with sudo (tools/check_bare.sh)
# make demo and make test first check the Debian packages they need with
# tools/deps.sh (and install them when run as root; another user is told
# the one sudo line to run).
# CMAKE_FLAGS="-DGMF_WERROR=ON ..." is passed to cmake when it configures a
# build folder (and makes it configure again); the setting stays in that
# folder's cache.
MAKEFLAGS += --no-print-directory
BUILD ?= build
SAN_BUILD ?= build-sanitize
SAN_FLAGS := -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?= gmf_read kal_record kal_list ovl mosaiq_run gdal_open
FUZZ_FLAGS := -g -O1 -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
DEMO := $(BUILD)/demo
PREFIX ?= /usr/local
CMAKE_FLAGS ?=
# How whoever runs make installs a Debian package: root runs apt-get, any
# other user through sudo.
APT_INSTALL := $(if $(filter 0,$(shell id -u 2>/dev/null)),,sudo )apt-get install -y
# A build folder is configured (its stamp file made) when it has no cache
# yet, when CMAKE_FLAGS are given, and when Debian's package list changed
# since (so that a library installed since, such as GoogleTest or GDAL, is
# found).
RECONFIGURE = $(wildcard /var/lib/dpkg/status) $(if $(strip $(CMAKE_FLAGS)),FORCE) \
              $(if $(wildcard $(1)/CMakeCache.txt),,FORCE)

.PHONY: all build test test-sanitize fuzz bench demo install format format-check deps-demo deps-test check-bare clean FORCE
# Parallel work happens inside cmake --build; the steps here run in order
# (the package check before the first cmake).
.NOTPARALLEL:

all: build

deps-demo:
	@tools/deps.sh --no-sudo demo

deps-test:
	@tools/deps.sh --no-sudo test

$(BUILD)/configured.stamp: $(call RECONFIGURE,$(BUILD))
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	@touch $@

build: $(BUILD)/configured.stamp
	cmake --build $(BUILD) -j $(JOBS)

test: deps-test build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

$(SAN_BUILD)/configured.stamp: $(call RECONFIGURE,$(SAN_BUILD))
	cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS="$(SAN_FLAGS)" -DCMAKE_EXE_LINKER_FLAGS="$(SAN_FLAGS)" $(CMAKE_FLAGS)
	@touch $@

test-sanitize: deps-test $(SAN_BUILD)/configured.stamp
	cmake --build $(SAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS)

bench: build
	APT_INSTALL="$(APT_INSTALL)" bench/run.sh $(BUILD)
	bench/select.sh $(BUILD)
	APT_INSTALL="$(APT_INSTALL)" bench/export.sh $(BUILD)
	bench/import.sh $(BUILD)
	bench/gdal.sh $(BUILD)

fuzz:
	@command -v clang++ >/dev/null || { echo "make fuzz needs clang: $(APT_INSTALL) clang libclang-rt-14-dev"; exit 1; }
	cmake -S . -B $(FUZZ_BUILD) -DGMF_FUZZ=ON -DCMAKE_BUILD_TYPE=None \
	  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS="$(FUZZ_FLAGS)" $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# Only what the demo runs: the sample map generator and the programs.
demo: deps-demo $(BUILD)/configured.stamp
	cmake --build $(BUILD) -j $(JOBS) --target make_sample_map programs
	rm -rf $(DEMO)
	$(BUILD)/examples/make_sample_map $(DEMO)
	@echo
	@echo "gmfkit pack: $(DEMO)/sample.kal and $(DEMO)/tiles into $(DEMO)/sample.gmf"
	$(BUILD)/tools/gmfkit/gmfkit pack $(DEMO)/sample.kal $(DEMO)/tiles $(DEMO)/sample.gmf
	@echo
	@echo "tallix report of $(DEMO)/sample.gmf:"
	$(BUILD)/tools/tallix/tallix $(DEMO)/sample.gmf > $(DEMO)/stat.txt
	@cat $(DEMO)/stat.txt
	@echo
	@echo "mosaiq super-overlay of $(DEMO)/sample.gmf:"
	mkdir -p $(DEMO)/kml
	$(BUILD)/tools/mosaiq/mosaiq $(DEMO)/sample.gmf 255 384 -1 "" "" $(DEMO)/kml $(DEMO)/kml/sample.kml
	@echo
	@echo "gmfkit footprints of $(DEMO)/sample.gmf:"
	$(BUILD)/tools/gmfkit/gmfkit footprints $(DEMO)/sample.gmf $(DEMO)/kml/sample.geojson
	@echo
	@echo "GMF file:        $(DEMO)/sample.gmf (from $(DEMO)/sample.kal and $(DEMO)/tiles/)"
	@echo "tallix report:   $(DEMO)/stat.txt"
	@echo "root document:   $(DEMO)/kml/sample.kml (tile images and documents beside it)"
	@echo "footprints:      $(DEMO)/kml/sample.geojson"
	@if [ -x $(BUILD)/tools/gmfexport/gmfexport ]; then \
	  echo; echo "gmfexport of $(DEMO)/sample.gmf:"; \
	  for f in tif kmz png; do \
	    echo "$(BUILD)/tools/gmfexport/gmfexport --quiet $(DEMO)/sample.gmf $(DEMO)/sample.$$f"; \
	    $(BUILD)/tools/gmfexport/gmfexport --quiet $(DEMO)/sample.gmf $(DEMO)/sample.$$f || exit 1; \
	  done; \
	  echo "GeoTIFF (COG):   $(DEMO)/sample.tif"; \
	  echo "KMZ:             $(DEMO)/sample.kmz"; \
	  echo "picture:         $(DEMO)/sample.png"; \
	else \
	  echo "gmfexport not built (GDAL missing: $(APT_INSTALL) libgdal-dev): no .tif, .kmz or .png"; \
	fi

install: $(BUILD)/configured.stamp
	cmake --build $(BUILD) -j $(JOBS) --target programs
	cmake --install $(BUILD) --prefix $(PREFIX)

FORMAT_FILES = $(shell git ls-files '*.cpp' '*.h' '*.c' 2>/dev/null || \
                 find lib gdal tools tests examples bench fuzz -name '*.cpp' -o -name '*.h' -o -name '*.c')
NEED_CLANG_FORMAT = @command -v clang-format >/dev/null || { echo "make $@ needs clang-format: $(APT_INSTALL) clang-format"; exit 1; }

format:
	$(NEED_CLANG_FORMAT)
	clang-format -i $(FORMAT_FILES)

# Fails, naming each file and line, where a source differs from what make
# format would write (CI runs it).
format-check:
	$(NEED_CLANG_FORMAT)
	clang-format --dry-run -Werror $(FORMAT_FILES)

check-bare:
	tools/check_bare.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(FUZZ_BUILD)
