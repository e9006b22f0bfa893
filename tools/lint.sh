#!/usr/bin/env bash
# Format and lint check of the C++ sources: clang-format must leave them
# unchanged and clang-tidy (.clang-tidy) must be silent on them.
#   tools/lint.sh [build dir]                   every source of the tree (CI)
#   tools/lint.sh [build dir] --changed [base]  the sources changed since base
#                                               (default main), and of those
#                                               only the changed lines' format
#   tools/lint.sh [build dir] base              the same as --changed base
#   --format / --tidy after the build dir       one of the two checks only
# clang-tidy reads the build's compile_commands.json and runs on every core
# (JOBS overrides). It is clang-tidy-22 where that is installed (./run
# installs it): it takes a third less time than 14 on this tree, as it no
# longer matches inside system headers. CLANG_TIDY overrides.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=build
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then
  BUILD_DIR=$1
  shift
fi
MODE=all
BASE=${LINT_BASE:-main}
CHECKS=(format tidy)
while [ $# -gt 0 ]; do
  case "$1" in
    --changed)
      MODE=changed
      if [ $# -gt 1 ] && [ "${2#--}" = "$2" ]; then
        BASE=$2
        shift
      fi
      ;;
    --format) CHECKS=(format) ;;
    --tidy) CHECKS=(tidy) ;;
    -*) echo "usage: tools/lint.sh [build dir] [--changed [base]] [--format | --tidy]" >&2; exit 2 ;;
    *)
      MODE=changed
      BASE=$1
      ;;
  esac
  shift
done
JOBS=${JOBS:-$(nproc)}
CLANG_TIDY=${CLANG_TIDY:-$(command -v clang-tidy-22 || echo clang-tidy)}

if [ "$MODE" = all ]; then
  mapfile -t files < <(git ls-files '*.cpp' '*.h')
elif git rev-parse -q --verify "$BASE" >/dev/null && base=$(git merge-base HEAD "$BASE"); then
  # On the base branch itself: the last commit's files.
  if [ "$(git rev-parse HEAD)" = "$(git rev-parse "$BASE")" ]; then
    base=$(git rev-parse -q --verify HEAD~1 || echo "$base")
  fi
  # Changed on this branch, plus what is changed but not yet committed.
  mapfile -t files < <({ git diff --name-only --diff-filter=d "$base" -- '*.cpp' '*.h'; \
    git diff --name-only --diff-filter=d HEAD -- '*.cpp' '*.h'; } | sort -u)
else
  echo "lint: no base branch $BASE; nothing to compare with"
  exit 0
fi
if [ ${#files[@]} -eq 0 ]; then
  echo "lint: no changed C++ sources"
  exit 0
fi

check_format() {
  if [ "$MODE" = all ]; then
    echo "lint: clang-format on ${#files[@]} files"
    printf '%s\n' "${files[@]}" | xargs -P "$JOBS" -n 16 clang-format --dry-run -Werror
  else
    # Only the changed lines: older code is formatted as it is touched.
    echo "lint: clang-format on the changed lines of ${#files[@]} files"
    local out
    out=$(git clang-format --diff --extensions cpp,h "$base" -- "${files[@]}")
    case "$out" in
      *"did not modify"* | *"no modified files"*) ;;
      *) printf '%s\n' "$out"; echo "lint: run git clang-format $base" >&2; return 1 ;;
    esac
  fi
}

check_tidy() {
  [ -f "$BUILD_DIR/compile_commands.json" ] || { echo "lint: no $BUILD_DIR/compile_commands.json" >&2; return 1; }
  # The fuzz targets build with clang only and are not in the compile database.
  local sources headers h
  mapfile -t sources < <(printf '%s\n' "${files[@]}" | grep -v '^tests/fuzz/' | grep '\.cpp$' || true)
  if [ "$MODE" = changed ]; then
    # A changed header is checked through the sources that include it.
    mapfile -t headers < <(printf '%s\n' "${files[@]}" | grep -v '^tests/fuzz/' | grep '\.h$' || true)
    for h in "${headers[@]}"; do
      mapfile -t -O "${#sources[@]}" sources < <(git grep -l --fixed-strings "\"$h\"" -- '*.cpp' | grep -v '^tests/fuzz/' || true)
    done
    mapfile -t sources < <(printf '%s\n' "${sources[@]}" | grep . | sort -u || true)
  fi
  if [ ${#sources[@]} -eq 0 ]; then
    return 0
  fi
  echo "lint: $("$CLANG_TIDY" --version | sed -n 's/.*LLVM version /clang-tidy /p') on ${#sources[@]} sources"
  # One source per call, so that no core waits at the end behind another's batch.
  printf '%s\n' "${sources[@]}" | xargs -P "$JOBS" -n 1 "$CLANG_TIDY" -p "$BUILD_DIR" --quiet
}

rc=0
for check in "${CHECKS[@]}"; do
  "check_$check" || rc=1
done
exit "$rc"
