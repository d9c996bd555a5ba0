# make run   - install what building and running need, build the server, serve the
#              records of examples/vireod.conf: WHOIS, RDAP and metrics on local ports
# make test  - install what is missing, build, run every test: the program and its unit
#              tests optimised, every test under the address+undefined sanitizers, the
#              concurrent ones under the thread sanitizer, short fuzz runs
# make bench - measure the server against reference servers, failover between
#              database servers, and the registry tables (see bench/README.md)
# make fuzz  - run every fuzz target for FUZZ_SECONDS each
# make deb   - build the Debian package into dist/ (vireod_<version>_<arch>.deb)
# make format - rewrite the C and C++ sources in the project's style (make test checks it)

JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
CMAKE_GEN := -G Ninja
CTEST := ctest --output-on-failure --timeout 600
# Test builds keep line tables only (-g1): all that sanitizer reports and
# backtraces need, at half the compile time of full debug information.
LINE_TABLES := -DCMAKE_CXX_FLAGS_RELWITHDEBINFO='-O2 -g1 -DNDEBUG' -DCMAKE_CXX_FLAGS_DEBUG='-g1'
# The optimised build compiles the program and the unit tests with warnings as
# errors (some warnings only show with optimisation) and runs those tests; every
# test, the end-to-end ones and the package included, runs under the address
# and undefined-behaviour sanitizers, which check more on the same paths, so the
# suite's end-to-end half is not built and run twice.
PLAIN_TARGETS := vireod common_test metrics_test logging_test config_test lookup_test query_test whois_test http_test rdap_test service_test net_test
# The thread sanitizer runs the concurrent tests only, so it builds only them.
TSAN_LABELS := listener|load|fault|rdap
TSAN_TARGETS := vireod listener_test e2e_load_test fault_test e2e_rdap_test
# The optimised build's configuration, which make run shares: what it
# compiled, make test does not compile again.
PLAIN_CONFIGURE := cmake -S . -B build $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIREOD_WERROR=ON $(LINE_TABLES)
# make run: where the server it starts serves, and where it keeps its files.
RUN_DIR := build/run
RUN_WHOIS_PORT := 4343
RUN_RDAP_PORT := 8080
RUN_METRICS_PORT := 9143

.PHONY: all deps deps-run build run test test-format test-plain test-asan test-tsan test-fuzz fuzz bench deb format clean

all: build

deps:
	@./tools/install-deps.sh all

deps-run:
	@./tools/install-deps.sh run

build: deps
	$(PLAIN_CONFIGURE) -DVIREOD_TESTS=ON
	cmake --build build -j $(JOBS)

# Builds the server alone (a build directory it creates is configured
# without the tests, whose libraries are make test's to install) and runs it
# in the foreground on the records of examples/vireod.conf, every listener
# on 127.0.0.1 at the ports above; its log and access log are in $(RUN_DIR).
# vireod keeps its standard output to itself, so this says where to reach it.
# Ctrl-C stops it.
run: deps-run
	$(PLAIN_CONFIGURE) $(if $(wildcard build/CMakeCache.txt),,-DVIREOD_TESTS=OFF)
	cmake --build build -j $(JOBS) --target vireod
	@mkdir -p $(RUN_DIR)
	@awk '{ print } /^\[Daemon\]$$/ { \
	  print "; make run: every listener on this machine only, the access log on"; \
	  print "Port = $(RUN_WHOIS_PORT)"; print "RdapPort = $(RUN_RDAP_PORT)"; \
	  print "RdapBind = 127.0.0.1"; print "MetricsPort = $(RUN_METRICS_PORT)"; \
	  print "AccessLog = access.log" }' examples/vireod.conf >$(RUN_DIR)/vireod.conf
	@echo "vireod serves the records of examples/vireod.conf ($(RUN_DIR)/vireod.conf); Ctrl-C stops it"
	@echo "  WHOIS       whois -h 127.0.0.1 -p $(RUN_WHOIS_PORT) example.com"
	@echo "  RDAP        curl http://127.0.0.1:$(RUN_RDAP_PORT)/domain/example.com"
	@echo "  metrics     curl http://127.0.0.1:$(RUN_METRICS_PORT)/metrics"
	@echo "  log         $(RUN_DIR)/vireod.log"
	@echo "  access log  $(RUN_DIR)/access.log"
	cd $(RUN_DIR) && exec ../vireod -c vireod.conf -r

test: deps
	$(MAKE) test-format test-plain test-asan test-tsan test-fuzz

test-format:
	./tools/format.sh check

test-plain:
	$(PLAIN_CONFIGURE) -DVIREOD_TESTS=ON
	cmake --build build -j $(JOBS) --target $(PLAIN_TARGETS)
	cd build && $(CTEST) -j $(JOBS) -L unit

test-asan:
	cmake -S . -B build-asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DVIREOD_SANITIZE=address,undefined -DVIREOD_TESTS=ON -DVIREOD_WERROR=ON $(LINE_TABLES)
	cmake --build build-asan -j $(JOBS)
	cd build-asan && $(CTEST) -j $(JOBS)

test-tsan:
	CC=clang CXX=clang++ cmake -S . -B build-tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIREOD_SANITIZE=thread -DVIREOD_TESTS=ON -DVIREOD_WERROR=ON $(LINE_TABLES)
	cmake --build build-tsan -j $(JOBS) --target $(TSAN_TARGETS)
	cd build-tsan && $(CTEST) -j $(JOBS) -L '$(TSAN_LABELS)'

test-fuzz:
	CC=clang CXX=clang++ cmake -S . -B build-fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIREOD_FUZZ=ON -DVIREOD_TESTS=OFF -DVIREOD_WERROR=ON $(LINE_TABLES)
	cmake --build build-fuzz -j $(JOBS)
	./fuzz/run.sh build-fuzz 10

fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIREOD_FUZZ=ON -DVIREOD_TESTS=OFF -DVIREOD_WERROR=ON $(LINE_TABLES)
	cmake --build build-fuzz -j $(JOBS)
	./fuzz/run.sh build-fuzz $(FUZZ_SECONDS)

bench: build
	./bench/run.sh --pin $(BENCH_ARGS)
	./bench/failover.sh --pin $(FAILOVER_ARGS)
	./bench/registry.sh --pin $(REGISTRY_ARGS)

deb: deps
	JOBS=$(JOBS) ./tools/build-deb.sh dist

format:
	./tools/format.sh

clean:
	rm -rf build build-asan build-tsan build-fuzz dist
