#!/usr/bin/env bash
# The names of every C++ file the builds compile, as .clang-tidy's naming style has them.
#
#   scripts/tidy.sh check   fails (status 1) on any name that does not follow the style
#   scripts/tidy.sh fix     renames them in place, then lays the changed files out again
#
# Two builds are configured (not built): the programs with their tests and benchmarks
# (g++, $TIDY_BUILD), and the fuzz targets (clang++, $TIDY_FUZZ_BUILD). Their compile
# databases are merged into one, so that every source is looked at once and a rename in a
# shared header is applied once. $JOBS clang-tidy processes run at a time.
set -euo pipefail

mode=${1:-}
case $mode in
  check | fix) ;;
  *)
    echo "usage: $0 check|fix" >&2
    exit 2
    ;;
esac

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${TIDY_BUILD:-build-tidy}
fuzz_build=${TIDY_FUZZ_BUILD:-build-tidy-fuzz}
jobs=${JOBS:-$(nproc)}
# The top folders that hold the tree's C++ files: their sources and headers are looked at,
# nothing of the build folders or the system.
sources="($(git ls-files '*.cpp' '*.h' | grep / | cut -d/ -f1 | sort -u | paste -sd'|'))"

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRATEBOARD_TESTS=ON \
  -DRATEBOARD_BENCH=ON >/dev/null
cmake -S . -B "$fuzz_build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DRATEBOARD_FUZZ=ON -DRATEBOARD_TESTS=OFF >/dev/null

# One entry per source file; the first build's entry wins.
merged="$build/tidy"
mkdir -p "$merged"
python3 - "$build/compile_commands.json" "$fuzz_build/compile_commands.json" \
  "$merged/compile_commands.json" <<'EOF'
import json, sys
seen, entries = set(), []
for db in sys.argv[1:-1]:
    for entry in json.load(open(db)):
        if entry["file"] not in seen:
            seen.add(entry["file"])
            entries.append(entry)
json.dump(entries, open(sys.argv[-1], "w"), indent=1)
EOF

# The compile commands are GCC's: clang must neither stop at a warning option it does not
# know nor turn its own warnings into errors (the naming findings are errors by .clang-tidy).
args=(-quiet -j "$jobs" -p "$merged"
  -header-filter "^$root/$sources/.*\\.h\$"
  -extra-arg=-Wno-unknown-warning-option -extra-arg=-Wno-error)

if [[ $mode == check ]]; then
  if ! run-clang-tidy "${args[@]}" "^$root/$sources/" >"$merged/check.log" 2>&1; then
    # Each finding once (a header's is reported by every file that includes it).
    sed 's/\x1b\[[0-9;]*m//g' "$merged/check.log" | grep -E 'error:|warning:' | sort -u >&2 ||
      cat "$merged/check.log" >&2
    echo "names that do not follow .clang-tidy: make tidy-fix renames them" >&2
    exit 1
  fi
  echo "every name follows .clang-tidy"
else
  # The tree as it was, to read the old names at the offsets of the fixes.
  before=$(git stash create)
  before=${before:-HEAD}
  rm -f "$merged/fixes.yaml"
  run-clang-tidy "${args[@]}" -fix -export-fixes "$merged/fixes.yaml" "^$root/$sources/" \
    >"$merged/fix.log" 2>&1 || true
  if ! git diff --quiet -- '*.cpp' '*.h'; then
    git diff --name-only -z -- '*.cpp' '*.h' | xargs -0 clang-format -i
    echo "renamed in:"
    git diff --name-only -- '*.cpp' '*.h' | sed 's/^/  /'
    # clang-tidy renames declarations and their uses, not the words of comments: every line
    # that still has an old name of two words or more (RetryInterval, not Baud or names), for
    # a look by hand (a comment to change, or another thing of the same name).
    python3 - "$merged/fixes.yaml" "$before" <<'PY'
import re, subprocess, sys, yaml

fixes = yaml.safe_load(open(sys.argv[1])) or {}
renames, texts = {}, {}
for diagnostic in fixes.get("Diagnostics", []):
    for r in diagnostic.get("DiagnosticMessage", {}).get("Replacements", []):
        path = r["FilePath"]
        if path not in texts:
            rel = subprocess.run(["git", "ls-files", "--full-name", path],
                                 capture_output=True, text=True).stdout.strip()
            texts[path] = subprocess.run(["git", "show", f"{sys.argv[2]}:{rel}"],
                                         capture_output=True).stdout if rel else b""
        old = texts[path][r["Offset"]:r["Offset"] + r["Length"]].decode()
        if old and old != r["ReplacementText"]:
            renames[old] = r["ReplacementText"]
for old, new in sorted(renames.items()):
    if not re.match(r"[A-Z][a-z0-9]+[A-Z]", old):
        continue
    hits = subprocess.run(["git", "grep", "-nw", old, "--", "*.cpp", "*.h"],
                          capture_output=True, text=True).stdout
    for line in hits.splitlines():
        print(f"  {old} (now {new}) still in {line.strip()}")
PY
  fi
  # Anything left is a name clang-tidy could not change by itself.
  "$0" check
fi
