#!/usr/bin/env bash
# scripts/setup against stand-ins for dpkg-query, apt-get, npm and node: each answers from a table of
# package states kept in a scratch folder and writes down what it was asked. So the set-up logic is
# tried from every starting state a user's machine can be in, on any machine, whatever it has.
#   bash setup_test.sh SOURCE_DIR
set -uo pipefail
src=${1:?usage: setup_test.sh SOURCE_DIR}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/setup-test-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0
passed=0

# --- stand-ins -------------------------------------------------------------------------------
bin="$scratch/bin"
mkdir -p "$bin"
cat >"$bin/dpkg-query" <<'EOF'
#!/usr/bin/env bash
# dpkg-query -W -f=FORMAT PACKAGE: as dpkg, exit 1 for a package it has never seen.
p=${*: -1}
v=$(awk -v p="$p" '$1 == p { print $2 }' "$STUB_STATE/packages")
if [ -z "$v" ]; then echo "dpkg-query: no packages found matching $p" >&2; exit 1; fi
printf 'install ok installed %s' "$v"
EOF
cat >"$bin/apt-get" <<'EOF'
#!/usr/bin/env bash
echo "$*" >>"$STUB_STATE/apt.log"
case "$1" in
  update)
    [ "${STUB_FAIL:-}" = update ] && { echo "E: could not reach the registry" >&2; exit 100; }
    # What apt knows after an update: whether a backports entry was there to read.
    if grep -rqsE '^[^#]*bookworm-backports' "$QUILLON_APT_DIR"; then touch "$STUB_STATE/knows-backports"; fi
    exit 0 ;;
  install) shift ;;
  *) echo "apt-get stand-in: unexpected $*" >&2; exit 2 ;;
esac
suite=
pkgs=()
while [ $# -gt 0 ]; do
  case "$1" in
    -t) suite=$2; shift 2 ;;
    -*) shift ;;
    *) pkgs+=("$1"); shift ;;
  esac
done
[ "${STUB_FAIL:-}" = install ] && { echo "E: Unable to fetch some archives" >&2; exit 100; }
if [ -n "$suite" ] && [ ! -e "$STUB_STATE/knows-backports" ]; then
  echo "E: The value '$suite' is invalid for APT::Default-Release as such a release is not available in the sources" >&2
  exit 100
fi
for p in "${pkgs[@]}"; do
  case "$p:$suite" in
    libngtcp2*:bookworm-backports) v=1.11.0-1~bpo12+1 ;;
    libngtcp2*:) v=0.12.1-1 ;;
    *) v=1.0 ;;
  esac
  awk -v p="$p" '$1 != p' "$STUB_STATE/packages" >"$STUB_STATE/packages.new"
  echo "$p $v" >>"$STUB_STATE/packages.new"
  mv "$STUB_STATE/packages.new" "$STUB_STATE/packages"
done
EOF
cat >"$bin/npm" <<'EOF'
#!/usr/bin/env bash
echo "${PWD#$STUB_ROOT/} $*" >>"$STUB_STATE/npm.log"
[ "${STUB_FAIL:-}" = npm ] && { echo "npm ERR! network" >&2; exit 1; }
mkdir -p node_modules
EOF
printf '#!/bin/sh\necho v20.0.0\n' >"$bin/node"
chmod +x "$bin"/*

all_packages=(cmake ninja-build g++ clang libclang-rt-14-dev ccache pkg-config git lld libboost1.81-dev libssl-dev
  openssl libgnutls28-dev nlohmann-json3-dev libcli11-dev libspdlog-dev libfmt-dev libsecret-1-dev libgtk-3-dev
  libwebkit2gtk-4.1-dev libbrotli-dev libicu-dev libgtest-dev libgmock-dev libbenchmark-dev xvfb xauth dbus dbus-x11
  gnome-keyring libsecret-tools imagemagick locales chromium)

main_sources='Types: deb
# the main entry, on a mirror of its own
URIs: http://mirror.test/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/test-archive.gpg

Types: deb
URIs: http://mirror.test/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/security.gpg'

# --- one case: a fresh project copy and apt folder, a starting state, one or two runs --------
# new_case NAME: lays out the copy; the case then edits $state/packages, $apt and the npm stamps.
new_case() {
  name=$1
  root="$scratch/$name"
  state="$root/state"
  apt="$root/apt"
  mkdir -p "$root/project/scripts" "$root/project/tests/page" "$root/project/tests/platform/tws/npm" \
    "$state" "$apt/sources.list.d"
  cp "$src/scripts/setup" "$root/project/scripts/setup"
  echo '{"lock":"page"}' >"$root/project/tests/page/package-lock.json"
  echo '{"lock":"tws"}' >"$root/project/tests/platform/tws/npm/package-lock.json"
  printf '%s\n' "$main_sources" >"$apt/sources.list.d/debian.sources"
  : >"$state/packages"
}
have() { for p in "$@"; do echo "$p 1.0" >>"$state/packages"; done; }
have_version() { echo "$1 $2" >>"$state/packages"; }
npm_current() { # the modules of one folder are there and match their lock file
  mkdir -p "$root/project/$1/node_modules"
  cp "$root/project/$1/package-lock.json" "$root/project/$1/node_modules/.lock-stamp"
}
run_setup() {
  : >"$state/apt.log"
  : >"$state/npm.log"
  env -i PATH="$bin:/usr/bin:/bin" HOME="$root" QUILLON_APT_DIR="$apt" STUB_STATE="$state" \
    STUB_ROOT="$root/project" ${STUB_FAIL:+STUB_FAIL=$STUB_FAIL} \
    bash "$root/project/scripts/setup" >"$state/out" 2>&1
  status=$?
}

check() { # check DESCRIPTION COMMAND...: one expectation of the current case
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    failures=$((failures + 1))
    echo "FAIL [$name] $what"
    sed 's/^/    out: /' "$state/out"
    sed 's/^/    apt: /' "$state/apt.log"
    sed 's/^/    npm: /' "$state/npm.log"
  fi
}
asked_apt() { grep -qxF -- "$1" "$state/apt.log"; }
apt_quiet() { [ ! -s "$state/apt.log" ]; }
npm_quiet() { [ ! -s "$state/npm.log" ]; }
said() { grep -qF -- "$1" "$state/out"; }
exit_is() { [ "$status" -eq "$1" ]; }
exit_not() { [ "$status" -ne 0 ]; }
version_of() { [ "$(awk -v p="$1" '$1 == p { print $2 }' "$state/packages")" = "$2" ]; }
entry_has() { grep -qxF -- "$1" "$apt/sources.list.d/debian-backports.sources"; }
no_entry() { [ ! -e "$apt/sources.list.d/debian-backports.sources" ]; }
apt_count() { [ "$(wc -l <"$state/apt.log")" -eq "$1" ]; }
ngtcp2_from_backports='install -y -q -t bookworm-backports libngtcp2-dev libngtcp2-crypto-gnutls-dev'

# --- the cases -------------------------------------------------------------------------------
new_case nothing-installed
run_setup
check "exit 0" exit_is 0
check "one update" asked_apt "update -q"
check "every package asked for" asked_apt "install -y -q ${all_packages[*]:0:${#all_packages[@]}-1}"
check "chromium without recommends" asked_apt "install -y -q --no-install-recommends chromium"
check "ngtcp2 from backports" asked_apt "$ngtcp2_from_backports"
check "ngtcp2 is 1.x" version_of libngtcp2-dev 1.11.0-1~bpo12+1
check "entry copies URIs" entry_has "URIs: http://mirror.test/debian"
check "entry copies Signed-By" entry_has "Signed-By: /usr/share/keyrings/test-archive.gpg"
check "entry names the suite" entry_has "Suites: bookworm-backports"
check "page modules installed" grep -qxF "tests/page ci --no-audit --no-fund" "$state/npm.log"
check "tws modules installed" grep -qxF "tests/platform/tws/npm ci --no-audit --no-fund" "$state/npm.log"
run_setup
check "second run: exit 0" exit_is 0
check "second run asks apt for nothing" apt_quiet
check "second run asks npm for nothing" npm_quiet

new_case ngtcp2-0.12-installed
have "${all_packages[@]}"
have_version libngtcp2-dev 0.12.1-1
have_version libngtcp2-crypto-gnutls-dev 0.12.1-1
npm_current tests/page
npm_current tests/platform/tws/npm
run_setup
check "exit 0" exit_is 0
check "update, then ngtcp2 alone" apt_count 2
check "ngtcp2 from backports" asked_apt "$ngtcp2_from_backports"
check "ngtcp2 is 1.x" version_of libngtcp2-crypto-gnutls-dev 1.11.0-1~bpo12+1
check "npm asked for nothing" npm_quiet

new_case ngtcp2-1.x-no-entry
have "${all_packages[@]}"
have_version libngtcp2-dev 1.11.0-1~bpo12+1
have_version libngtcp2-crypto-gnutls-dev 1.11.0-1~bpo12+1
npm_current tests/page
npm_current tests/platform/tws/npm
run_setup
check "exit 0" exit_is 0
check "apt asked for nothing" apt_quiet
check "no entry written" no_entry

new_case entry-present-one-line
have "${all_packages[@]}"
npm_current tests/page
npm_current tests/platform/tws/npm
echo "deb http://mirror.test/debian bookworm-backports main" >"$apt/sources.list.d/backports.list"
run_setup
check "exit 0" exit_is 0
check "ngtcp2 from backports" asked_apt "$ngtcp2_from_backports"
check "the user's entry is kept, none added" no_entry

new_case main-entry-one-line
rm "$apt/sources.list.d/debian.sources"
echo "deb [arch=amd64 signed-by=/usr/share/keyrings/line.gpg] http://line.test/debian bookworm main" >"$apt/sources.list"
have "${all_packages[@]}"
npm_current tests/page
npm_current tests/platform/tws/npm
run_setup
check "exit 0" exit_is 0
check "entry copies the URI" entry_has "URIs: http://line.test/debian"
check "entry copies signed-by" entry_has "Signed-By: /usr/share/keyrings/line.gpg"
check "ngtcp2 from backports" asked_apt "$ngtcp2_from_backports"

new_case no-main-entry
rm "$apt/sources.list.d/debian.sources"
have "${all_packages[@]}"
run_setup
check "fails" exit_not
check "says what to do" said "no Debian bookworm entry found"

new_case npm-stale
have "${all_packages[@]}"
have_version libngtcp2-dev 1.11.0-1~bpo12+1
have_version libngtcp2-crypto-gnutls-dev 1.11.0-1~bpo12+1
npm_current tests/page
npm_current tests/platform/tws/npm
echo '{"lock":"page","v":2}' >"$root/project/tests/page/package-lock.json"
run_setup
check "exit 0" exit_is 0
check "page modules again" grep -qxF "tests/page ci --no-audit --no-fund" "$state/npm.log"
check "only those" test "$(wc -l <"$state/npm.log")" -eq 1
check "apt asked for nothing" apt_quiet

new_case apt-install-fails
have_version libngtcp2-dev 1.11.0-1~bpo12+1
have_version libngtcp2-crypto-gnutls-dev 1.11.0-1~bpo12+1
STUB_FAIL=install run_setup
check "fails" exit_not
check "names the step" said "setup: apt-get could not install cmake"
check "says what to check" said "is the package registry reachable?"
check "stops there" npm_quiet

new_case apt-update-fails
STUB_FAIL=update run_setup
check "fails" exit_not
check "names the step" said "setup: apt-get update failed; is the package registry reachable?"

new_case npm-fails
have "${all_packages[@]}"
have_version libngtcp2-dev 1.11.0-1~bpo12+1
have_version libngtcp2-crypto-gnutls-dev 1.11.0-1~bpo12+1
STUB_FAIL=npm run_setup
check "fails" exit_not
check "names the step" said "setup: npm could not install the page tests' modules (tests/page); is the npm registry reachable?"

echo "setup: $passed passed, $failures failed"
[ "$failures" -eq 0 ]
