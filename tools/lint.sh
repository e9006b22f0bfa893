#!/usr/bin/env bash
# Format and lint check of the C++ sources that differ from the base branch:
# clang-format must leave their changed lines unchanged and clang-tidy
# (.clang-tidy) must be silent on them. tools/lint.sh [build dir] [base]; LINT_ALL=1 checks every file.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
BASE=${2:-${LINT_BASE:-main}}
JOBS=${JOBS:-$(($(nproc) >= 2 ? 2 : 1))}

if [ "${LINT_ALL:-0}" = 1 ]; then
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
# The fuzz targets build with clang only and are not in the compile database.
mapfile -t files < <(printf '%s\n' "${files[@]}" | grep -v '^tests/fuzz/' | grep . || true)
if [ ${#files[@]} -eq 0 ]; then
  echo "lint: no changed C++ sources"
  exit 0
fi

if [ "${LINT_ALL:-0}" = 1 ]; then
  echo "lint: clang-format on ${#files[@]} files"
  clang-format --dry-run -Werror "${files[@]}"
else
  # Only the changed lines: older code is formatted as it is touched.
  echo "lint: clang-format on the changed lines of ${#files[@]} files"
  out=$(git clang-format --diff --extensions cpp,h "$base" -- "${files[@]}")
  case "$out" in
    *"did not modify"* | *"no modified files"*) ;;
    *) printf '%s\n' "$out"; echo "lint: run git clang-format $base" >&2; exit 1 ;;
  esac
fi

[ -f "$BUILD_DIR/compile_commands.json" ] || { echo "lint: no $BUILD_DIR/compile_commands.json" >&2; exit 1; }
mapfile -t sources < <(printf '%s\n' "${files[@]}" | grep '\.cpp$' || true)
# A changed header is checked through the sources that include it.
mapfile -t headers < <(printf '%s\n' "${files[@]}" | grep '\.h$' || true)
for h in "${headers[@]}"; do
  mapfile -t -O "${#sources[@]}" sources < <(git grep -l --fixed-strings "\"$h\"" -- '*.cpp' | grep -v '^tests/fuzz/' || true)
done
mapfile -t sources < <(printf '%s\n' "${sources[@]}" | grep . | sort -u || true)
if [ ${#sources[@]} -eq 0 ]; then
  exit 0
fi
echo "lint: clang-tidy on ${#sources[@]} sources"
printf '%s\n' "${sources[@]}" | xargs -P "$JOBS" -n 4 clang-tidy -p "$BUILD_DIR" --quiet
