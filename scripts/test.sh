#!/usr/bin/env bash
# Builds and runs every test:
#   1. an optimised build with warnings as errors, all tests;
#   2. the same tests under AddressSanitizer and UndefinedBehaviorSanitizer;
#   3. the end-to-end tests with the binary under valgrind (memcheck);
#   4. a build without the image libraries, which must refuse their formats;
#   5. the Debian package: built, checked by lintian, installed, run, removed;
#   6. each libFuzzer target for a bounded time (FUZZ_SECONDS, default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh valgrind clang libclang-rt-14-dev
for preset in ci asan; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset" -j2
done
echo "== end-to-end tests under valgrind"
PLATTERHUNT_TEST_WRAPPER="valgrind -q --error-exitcode=99 --leak-check=full --suppressions=$PWD/tests/valgrind.supp" \
  build/ci/tests/platterhunt_tests --gtest_filter='run_test.*:search_test.*:fault_matrix.*' \
  --gtest_brief=1
echo "== without image libraries"
bash scripts/check-without-image-libraries.sh
echo "== Debian package"
bash scripts/package.sh
bash scripts/fuzz.sh "${FUZZ_SECONDS:-60}"
