#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz and runs each one for the given number
# of seconds (default 60) on a temporary copy of its seed corpus, so the committed corpus never
# grows. Fails when any target finds a crash, a leak, undefined behaviour or a failed check;
# the inputs that did it are kept under build-fuzz/findings/<target>/ to replay with
#   build-fuzz/fuzz/<target> build-fuzz/findings/<target>/<file>
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-60}"
targets=(fuzz_flags fuzz_reply fuzz_cached_body fuzz_form fuzz_log)

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS=-D_GLIBCXX_ASSERTIONS -DKELVANE_FUZZ=ON -DKELVANE_BUILD_TESTS=OFF >/dev/null
cmake --build build-fuzz --target fuzz_all -j2

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failed=()
for t in "${targets[@]}"; do
  mkdir -p "$work/$t/corpus" "$work/$t/findings"
  cp fuzz/corpus/"$t"/* "$work/$t/corpus/"
  # -timeout: one input taking this many seconds counts as a hang.
  if build-fuzz/fuzz/"$t" -max_total_time="$secs" -timeout=25 -print_final_stats=1 \
       -artifact_prefix="$work/$t/findings/" "$work/$t/corpus" >"$work/$t/log" 2>&1; then
    runs="$(grep -o 'Done [0-9]* runs' "$work/$t/log" | grep -o '[0-9]*' || echo '?')"
    echo "$t: ${runs} runs in ${secs} s, nothing found"
  else
    failed+=("$t")
    echo "$t: FOUND A FAULT; the end of its log:"
    tail -n 60 "$work/$t/log"
    mkdir -p build-fuzz/findings/"$t"
    cp "$work/$t/findings/"* build-fuzz/findings/"$t"/ 2>/dev/null || true
  fi
done
echo "fuzz: $(( ${#targets[@]} - ${#failed[@]} )) passed, ${#failed[@]} failed"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found faults in: ${failed[*]} (inputs under build-fuzz/findings/)"
  exit 1
fi
