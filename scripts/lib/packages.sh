# Sourced by the scripts: installs the Debian packages a script needs and
# the machine lacks, saying first which, and nothing when all are there.
# Where it cannot install (no apt-get, not root and no sudo), it names the
# packages and stops with status 1.

# need_packages WHO PACKAGE...: WHO names the script in its lines.
need_packages() {
  local who=$1
  shift
  local missing=()
  local package
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$package")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local run=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "$who: needs the Debian packages ${missing[*]}; install them as root (no sudo here)" >&2
      exit 1
    fi
    run=(sudo)
  fi
  if ! command -v apt-get >/dev/null 2>&1 || ! command -v dpkg-query >/dev/null 2>&1; then
    echo "$who: needs the packages ${missing[*]} (Debian's names); this system has no apt-get" >&2
    exit 1
  fi
  echo "$who: installing Debian packages: apt-get install -y --no-install-recommends ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # A fresh machine may have no package lists yet. apt's own chatter is
  # kept, and shown only when it fails.
  local log
  log=$(mktemp)
  if ! { "${run[@]}" apt-get update -qq && "${run[@]}" apt-get install -y -qq \
    --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    echo "$who: could not install ${missing[*]}" >&2
    exit 1
  fi
  rm -f "$log"
}
