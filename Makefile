# make demo: install what is missing, build, run the exporter on localhost:9191 (with the sample
#            knife from examples/ when no knife is on PATH).
# make test: install what is missing, build and run every test, normally and under ASan+UBSan,
#            then run each fuzz target briefly.

JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja
FUZZ_SECONDS ?= 60

# The files the layout holds for: the code and what builds on it. The tests are mostly hand-laid
# tables of cases, which the formatter would unwind, so they keep their own shape.
FORMATTED = $(shell git ls-files 'src/*.h' 'src/*.cpp' 'bench/*.h' 'bench/*.cpp' 'fuzz/*.cpp')

.PHONY: deps build demo test test-release test-asan fuzz bench format format-check tidy-check clean

deps:
	bash scripts/install-deps.sh

build: deps
	cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDRAVO_WERROR=ON
	cmake --build build/release -j $(JOBS)

demo: build
	@if command -v knife >/dev/null 2>&1; then \
	  echo "using $$(command -v knife)" >&2; \
	  exec build/release/src/dravo_exporter -listen-addr localhost:9191; \
	else \
	  echo "no knife on PATH: using the sample examples/knife" >&2; \
	  PATH="$(CURDIR)/examples:$$PATH" exec build/release/src/dravo_exporter -listen-addr localhost:9191; \
	fi

test: deps test-release test-asan fuzz

test-release:
	cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDRAVO_WERROR=ON
	cmake --build build/release -j $(JOBS)
	ctest --test-dir build/release --output-on-failure -j $(JOBS)

test-asan:
	cmake -S . -B build/asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DDRAVO_SANITIZE=ON -DDRAVO_WERROR=ON
	cmake --build build/asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir build/asan --output-on-failure -j $(JOBS)

fuzz:
	cmake -S . -B build/fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDRAVO_WERROR=ON \
	  -DCMAKE_CXX_COMPILER=clang++ -DDRAVO_FUZZ=ON
	cmake --build build/fuzz -j $(JOBS)
	bash scripts/run-fuzzers.sh build/fuzz $(FUZZ_SECONDS)

bench: build
	@for b in build/release/bench/*/*_bench; do echo "== $$b"; $$b; done

format-check: deps
	clang-format --dry-run -Werror $(FORMATTED)

format: deps
	clang-format -i $(FORMATTED)

# The checks .clang-tidy names, over the sources of src/, with the release build's compile commands.
tidy-check: deps
	cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDRAVO_WERROR=ON
	git ls-files 'src/*.cpp' | xargs -P $(JOBS) -n 4 clang-tidy -p build/release --quiet --warnings-as-errors='*'

clean:
	rm -rf build
