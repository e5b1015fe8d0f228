# Shared set-up for the project's scripts (sourced, not run): Debian packages, the Python
# interpreter and the project's virtual environment. Each step says what it does.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VENV="$ROOT/.venv"
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}

log() { printf '==> %s\n' "$*" >&2; }

# Installs the Debian packages that are missing, running apt-get update once first. Another
# install may hold the package lock: apt-get waits for it rather than failing at once.
ensure_debian_packages() {
  local missing=() package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$package")
  done
  ((${#missing[@]})) || return 0
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  log "installing missing Debian packages: ${missing[*]} (waiting up to 10 minutes for the package lock)"
  local apt=(env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600)
  $sudo "${apt[@]}" update -q
  $sudo "${apt[@]}" install -y -q --no-install-recommends "${missing[@]}"
}

# Prints a CPython interpreter of minor version $1 (e.g. 3.12) that has venv, the newest pyenv
# release first; fails silently when there is none.
find_python() {
  local version=$1 candidate
  for candidate in $(ls -1d "$HOME"/.pyenv/versions/"$version".* 2>/dev/null | sort -rV); do
    candidate="$candidate/bin/python$version"
    if [ -x "$candidate" ] && "$candidate" -c 'import venv' >/dev/null 2>&1; then
      echo "$candidate"
      return
    fi
  done
  for candidate in "python$version" "/usr/bin/python$version"; do
    if command -v "$candidate" >/dev/null 2>&1 && "$candidate" -c 'import venv' >/dev/null 2>&1; then
      command -v "$candidate"
      return
    fi
  done
  return 1
}

# Prints the Python 3.13 interpreter of .venv, where the sanitized modules and the benchmarks
# run; without one the set-up stops here.
choose_python() {
  find_python 3.13 && return
  log "Python 3.13 with venv was not found: .venv, the sanitized run and the benchmarks use it."
  log "Install it (pyenv install 3.13, or the python3.13, python3.13-dev and python3.13-venv"
  log "packages where the distribution has them), put python3.13 on PATH and run this again."
  return 1
}

# The header-only dependencies come from PyPI, into .venv or pip's build environment.
ensure_build_packages() {
  ensure_debian_packages g++ ninja-build libgtest-dev "$@"
}

# What only the benchmarks need: Google Benchmark and zstd from Debian, the peers from PyPI.
# Returns non-zero, rather than ending the script, when any of it cannot be installed.
ensure_bench_packages() {
  ensure_debian_packages libbenchmark-dev zstd || return 1
  log "installing the benchmarks' peer packages"
  "$VENV/bin/python" -m pip install -q --disable-pip-version-check \
    -r "$ROOT/scripts/requirements-bench.txt" || return 1
}

# Creates or refreshes .venv for the chosen interpreter and installs the Python tools.
ensure_venv() {
  local python
  python=$(choose_python) || exit 1
  local version
  version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  log "using Python $version ($python)"
  if [ "$python" = /usr/bin/python3 ] || [ "$python" = /usr/bin/python3.13 ]; then
    ensure_debian_packages "python$version-dev" "python$version-venv"
  fi
  if [ ! -x "$VENV/bin/python" ] ||
    [ "$("$VENV/bin/python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')" != "$version" ]; then
    log "creating the virtual environment in .venv"
    rm -rf "$VENV"
    "$python" -m venv "$VENV"
  fi
  log "installing the Python build and test tools"
  "$VENV/bin/python" -m pip install -q --disable-pip-version-check -r "$ROOT/scripts/requirements-dev.txt"
}

# Builds and installs the package into .venv from this checkout, in build/package, which a
# later run rebuilds only where sources changed.
install_module() {
  log "building and installing the package into .venv"
  CMAKE_BUILD_PARALLEL_LEVEL=$JOBS "$VENV/bin/python" -m pip install -q --disable-pip-version-check \
    --no-build-isolation --config-settings=build-dir="$ROOT/build/package" \
    --config-settings=cmake.define.KESTRIN_WARNINGS_AS_ERRORS=ON "$ROOT"
}

# Configures and builds the C++ tree in build/<name> with the given CMake options.
cmake_build() {
  local name=$1
  shift
  log "building the C++ tree in build/$name"
  "$VENV/bin/cmake" -S "$ROOT" -B "$ROOT/build/$name" -G Ninja -DCMAKE_MAKE_PROGRAM="$VENV/bin/ninja" \
    -DKESTRIN_WARNINGS_AS_ERRORS=ON -DPython_EXECUTABLE="$VENV/bin/python" "$@" >/dev/null
  "$VENV/bin/cmake" --build "$ROOT/build/$name" -j "$JOBS"
}

# Configures and builds the tree of a preset of CMakePresets.json (in build/<preset>).
cmake_preset_build() {
  local preset=$1
  shift
  log "building the C++ tree of preset $preset in build/$preset"
  (cd "$ROOT" && "$VENV/bin/cmake" --preset "$preset" -DCMAKE_MAKE_PROGRAM="$VENV/bin/ninja" "$@" >/dev/null)
  (cd "$ROOT" && "$VENV/bin/cmake" --build --preset "$preset" -j "$JOBS")
}
