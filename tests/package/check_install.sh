#!/usr/bin/env bash
# Installs a built package (wheel or sdist) with the given interpreter into a
# fresh venv in a scratch directory, then runs smoke.py from there: nothing of
# the source tree is importable, and no library path is inherited. Where a
# private mount namespace can be had (root), the smoke test runs a second
# time with Debian's Abseil libraries hidden, so an import that still needed
# them would fail.
set -euo pipefail
python=$1
package=$(realpath "$2")
smoke=$(realpath "$(dirname "$0")/smoke.py")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
"$python" -m venv venv
# -q keeps pip quiet; the sdist builds in pip's isolated environment, as a
# user's install would.
venv/bin/python -m pip install -q "$package"
run_smoke() { env -u PYTHONPATH -u LD_LIBRARY_PATH -u LD_PRELOAD "$@" venv/bin/python -I "$smoke"; }
case $package in
  *.whl) run_smoke QUORVANE_EXPECT_GRAFTED=1 ;;
  *) run_smoke ;;
esac
if [[ $package == *.whl ]] && unshare --mount true 2>/dev/null; then
  unshare --mount bash -euo pipefail -c '
    hidden=0
    for lib in /usr/lib/*/libabsl_*.so*; do
      if [[ -f $lib && ! -L $lib ]]; then mount --bind /dev/null "$lib"; hidden=$((hidden + 1)); fi
    done
    echo "smoke test again with $hidden Debian Abseil libraries hidden"
    env -u PYTHONPATH -u LD_LIBRARY_PATH -u LD_PRELOAD QUORVANE_EXPECT_GRAFTED=1 venv/bin/python -I "$0"
  ' "$smoke"
fi
