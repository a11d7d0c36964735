# Shared by scripts/setup and scripts/test.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=${SPEDRA_JOBS:-$(nproc 2>/dev/null || echo 8)}

ensure_packages() {
  local missing=()
  local p
  while read -r p; do
    case "$p" in ''|'#'*) continue ;; esac
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done < "$root/scripts/packages"
  if [ ${#missing[@]} -eq 0 ]; then
    return 0
  fi
  echo "installing: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# The browser tests' npm packages (playwright-core), from the committed
# lock file into tests/dashboard/node_modules (ignored by git). Never a
# browser download: the tests drive Debian's chromium.
ensure_npm_packages() {
  local dir="$root/tests/dashboard"
  if [ -f "$dir/node_modules/playwright-core/package.json" ] &&
    [ "$dir/node_modules/.package-lock.json" -nt "$dir/package-lock.json" ]; then
    return 0
  fi
  if ! command -v npm >/dev/null 2>&1; then
    echo "npm not found: the dashboard's browser tests will be skipped"
    return 0
  fi
  echo "installing the browser tests' npm packages"
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --prefix "$dir" --no-audit --no-fund --loglevel=error
}

# configure_tree DIR [cmake args...]: configures the tree once.
configure_tree() {
  local dir=$1
  shift
  if [ ! -f "$root/$dir/build.ninja" ]; then
    cmake -S "$root" -B "$root/$dir" -G Ninja "$@"
  fi
}

# configure_and_build DIR [cmake args...]
configure_and_build() {
  configure_tree "$@"
  cmake --build "$root/$1" -j "$jobs"
}
