#!/usr/bin/env bash
# Builds and runs the tests under a sanitizer; any report fails the run.
#   bash scripts/sanitize.sh address   # AddressSanitizer + UndefinedBehaviorSanitizer, every test
#   bash scripts/sanitize.sh thread    # ThreadSanitizer, the tests with threads: serial, command, desktop
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-address}
bash scripts/install-deps.sh
bash scripts/install-test-peers.sh
case "$mode" in
  address)
    flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
    dir=build-asan
    select=()
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    # GTK and fontconfig keep caches for the life of the process.
    export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0"
    ;;
  thread)
    flags="-fsanitize=thread -fno-omit-frame-pointer"
    dir=build-tsan
    select=(-R "Watcher|Channel|Served|Serving|Device|Wait|Write|Cancel|Signals|Serve|Fetch|Demo|MainDialog|Usage|Trace|NetworkPort|Ser2net")
    # The toolkit's libraries are not instrumented: their own locking is invisible
    # to the sanitizer, so only calls from our code are checked.
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1:suppressions=$PWD/scripts/tsan.supp"
    ;;
  *) echo "usage: $0 address|thread" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DNOSK_WERROR=ON \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$dir" -j"$(nproc)"
xvfb-run -a ctest --test-dir "$dir" --output-on-failure -j2 --timeout 600 "${select[@]}"
