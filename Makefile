# Convenience wrapper around CMake: `make` builds into build/, `make test`
# builds and runs every test.
BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
BUILD_TYPE ?= RelWithDebInfo
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

# What the demo and the soak run, and nothing of the tests and benchmarks:
# the plugin, the host libraries, the runner and the call service's stand-in.
RUN_TARGETS = sipcall korvo tagwell sipcall-runner vevo-standin

.PHONY: all deps configure demo demo-sip demo-pbx test test-booted test-sanitize test-valgrind baresip-facts mutants bench bench-fleet soak fuzz deb deb-check clean

all: configure
	cmake --build "$(BUILD)" -j $(JOBS)

deps:
	@tools/ensure-deps.sh

configure: deps
	cmake -S . -B "$(BUILD)" -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)

# The door-bell scenario on a private bus: call, hang up, answer, refuse.
demo: configure
	cmake --build "$(BUILD)" -j $(JOBS) --target $(RUN_TARGETS)
	demo/run-demo.sh "$(BUILD)"

# The same scenario with real SIP calls on loopback: vevo-sip on baresip,
# and a second baresip as the flat's phone.
demo-sip: configure
	cmake --build "$(BUILD)" -j $(JOBS) --target sipcall-runner sipcall vevo-sip sip-phone
	demo/run-demo-sip.sh "$(BUILD)"

# The same through a kamailio registrar on loopback, with which door and
# flat register.
demo-pbx: configure
	cmake --build "$(BUILD)" -j $(JOBS) --target sipcall-runner sipcall vevo-sip sip-phone
	demo/run-demo-sip.sh "$(BUILD)" --pbx

test: all
	cd "$(BUILD)" && ctest --output-on-failure -j $(JOBS) -LE booted

# The packages on a booted Debian 12 (tests/install/booted_test.sh), as
# root: a minute to make the root the first time (cached in
# /var/cache/sipcall-bed, or SIPCALL_BED_CACHE), then about two.
test-booted: all deb
	@tools/ensure-deps.sh debootstrap systemd-container
	cd "$(BUILD)" && ctest --output-on-failure -L booted

# The same tests built with AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize: deps
	cmake -S . -B "$(SANITIZE_BUILD)" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSIPCALL_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build "$(SANITIZE_BUILD)" -j $(JOBS)
	cd "$(SANITIZE_BUILD)" && ctest --output-on-failure -j $(JOBS)

# The tests under valgrind's memcheck with GLib's suppressions and ours
# (tests/valgrind.supp); any invalid access or definite leak fails the
# test. Tests that are shell scripts (label "script") are left out:
# valgrind would check the shell.
test-valgrind: all
	cd "$(BUILD)" && G_SLICE=always-malloc G_DEBUG=gc-friendly \
	  ctest -T memcheck --output-on-failure -j $(JOBS) -LE script

# What docs/baresip-1.0.md says of baresip, each fact rerun against it:
# BARESIP=PATH for another build than the one on PATH, FACTS="NAME ..." for
# some experiments or facts only, SLOW=1 for the slow facts too.
baresip-facts: deps
	tests/baresip-facts/run $(if $(BARESIP),--baresip "$(BARESIP)") $(if $(SLOW),--slow) $(FACTS)

# Seeded faults put back one at a time into a scratch copy of the tree
# ($(BUILD)/mutants), each reported caught (a test failed) or survived;
# fails if any survived. FAULTS: the files of faults (tests/mutants/README.md),
# ONLY="NAME ..." for some of them. Not part of `make test`.
FAULTS ?= tests/mutants/samples.faults tests/mutants/survivors.faults
mutants: deps
	tests/mutants/run --build "$(BUILD)" --jobs $(JOBS) $(FAULTS) $(if $(ONLY),--only $(ONLY))

# Figures of cost, scale and memory, each against a baseline of the same run;
# CSV=FILE writes every row to FILE as CSV too.
bench: all
	@tools/ensure-deps.sh gnuplot-nox || echo "make: going on without gnuplot: no plots"
	$(if $(CSV),BENCH_CSV="$(CSV)") bench/run.sh "$(BUILD)"

# A site's fleet on one kamailio registrar: N doors (vevo-sip, each on a
# private bus, pressed through the host runner) and N flats (sip-phone), cold
# start, memory, idle CPU, a burst of presses, the refresh and a registrar
# restart; judged by counts (bench/fleet.sh; N=100 unless given).
bench-fleet: N ?= 100
bench-fleet: configure
	@tools/ensure-deps.sh gnuplot-nox || echo "make: going on without gnuplot: no plot"
	cmake --build "$(BUILD)" -j $(JOBS) --target sipcall-runner sipcall vevo-sip sip-phone
	FLEET_N=$(N) bench/fleet.sh "$(BUILD)"

# A long run of presses through several host runners, judged as it goes:
# fails on a press ABORTED without cause, a press without its final report,
# or anonymous memory growing (knobs: SOAK_* in bench/soak.sh).
soak: configure
	@tools/ensure-deps.sh gnuplot-nox || echo "make: going on without gnuplot: no plots"
	cmake --build "$(BUILD)" -j $(JOBS) --target $(RUN_TARGETS)
	bench/soak.sh "$(BUILD)"

# The libFuzzer targets, built with clang, each run for FUZZ_SECONDS.
fuzz:
	@tools/ensure-deps.sh clang libclang-rt-14-dev
	fuzz/run.sh

# The Debian packages (debian/), built with dpkg-buildpackage from a copy of
# the tree in $(DEB), so that the .deb, .changes and .buildinfo files land in
# $(DEB) and not beside the checkout, with the build log (for blhc). The copy
# holds the tracked files as they are now, changes not yet committed
# included, and nothing untracked (build folders). Without the suite
# (nocheck): `make test` runs it.
DEB = $(BUILD)/deb
deb: SHELL := /bin/bash
deb: .SHELLFLAGS := -o pipefail -c
deb:
	@tools/ensure-deps.sh debhelper dpkg-dev fakeroot systemd
	rm -rf "$(DEB)"
	mkdir -p "$(DEB)/sipcall"
	tree=$$(git stash create) && git archive "$${tree:-HEAD}" | tar -xf - -C "$(DEB)/sipcall"
	cd "$(DEB)/sipcall" && \
	  DEB_BUILD_OPTIONS="nocheck parallel=$(JOBS)" dpkg-buildpackage -us -uc -b -Pnocheck 2>&1 | \
	  tee "../sipcall_$$(dpkg-parsechangelog -S Version)_$$(dpkg-architecture -q DEB_HOST_ARCH).build"

# lintian on the packages, pedantic and with its info tags, failing on any
# error or warning; blhc on the build log, for every hardening flag (the
# build asks for bindnow too; PIE is the compiler's default).
deb-check: deb
	@tools/ensure-deps.sh lintian blhc
	lintian -I --pedantic --fail-on error,warning "$(DEB)"/*.changes
	blhc --bindnow "$(DEB)"/*.build

clean:
	rm -rf "$(BUILD)" "$(SANITIZE_BUILD)"
