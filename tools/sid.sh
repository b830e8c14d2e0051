#!/usr/bin/env bash
# The test suite on the newest Pythons, 3.14 and 3.15, from Debian's unstable
# suite (sid), in a root made with mmdebstrap:
#
#   1. on each version: pip install ".[test,typing]" into a fresh virtual
#      environment, pytest, and mypy.stubtest of the compiled module;
#   2. the reference-leak hunt (tools/refleak.py) on python3.14-dbg, against
#      an extension built with the debug headers' reference accounting.
#
# As root on Debian: installs mmdebstrap with apt-get when it is missing,
# makes the root under $ORVANE_SID_DIR (default /var/tmp/orvane-sid) from the
# Debian mirror that this machine's apt sources name (or $ORVANE_SID_MIRROR),
# and reuses it while its package list stays the same. Each run copies the
# work tree (tracked and untracked files, less what .gitignore names) into the
# root, runs every step even after one fails, and exits non-zero if any did.
set -uo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
WORK="${ORVANE_SID_DIR:-/var/tmp/orvane-sid}"
SID="$WORK/root"
VERSIONS=(3.14 3.15)
PACKAGES=(python3.14-dev python3.14-venv python3.14-dbg python3.15-dev python3.15-venv
          g++ cmake ninja-build ca-certificates git faketime)
# sid's Release file, as a dated snapshot serves it, is past its validity date.
APT_VALID='Acquire::Check-Valid-Until "false"'
STARTED=$(date +%s)

say() { printf '\n=== sid: %s (%ss)\n' "$*" "$(($(date +%s) - STARTED))"; }
die() {
    echo "sid: $*" >&2
    exit 2
}

[[ $(id -u) -eq 0 ]] || die "must run as root (mmdebstrap, chroot and mounts)"
mkdir -p "$WORK"
# One run at a time per root: another waits here.
exec 9>"$WORK/lock"
flock 9

# ---------------------------------------------------------------------------
# The root

# The Debian archive that this machine's apt uses, so that no host is named here.
debian_mirror() {
    if [[ -n ${ORVANE_SID_MIRROR:-} ]]; then
        echo "$ORVANE_SID_MIRROR"
        return
    fi
    local found
    found=$(awk 'tolower($1) == "uris:" { for (i = 2; i <= NF; i++) if ($i ~ /\/debian\/?$/) { print $i; exit } }' \
        /etc/apt/sources.list.d/*.sources 2>/dev/null)
    [[ -n $found ]] || found=$(awk '$1 == "deb" { for (i = 2; i <= NF; i++)
        if ($i ~ /^[a-z+]+:\/\/.*\/debian\/?$/) { print $i; exit } }' /etc/apt/sources.list 2>/dev/null)
    echo "$found"
}

# Anything mounted at or below the directory (a run that was killed).
mounted_below() { findmnt -rn -o TARGET | awk -v dir="$1" '$0 == dir || index($0, dir "/") == 1' | grep -q .; }

wanted="suite sid; packages ${PACKAGES[*]}"
if [[ -f $SID/.orvane-packages && $(<"$SID/.orvane-packages") == "$wanted" ]]; then
    say "reusing $SID"
else
    if ! command -v mmdebstrap >/dev/null; then
        say "apt-get install mmdebstrap"
        export DEBIAN_FRONTEND=noninteractive
        { flock /tmp/apt.lock apt-get update -qq && flock /tmp/apt.lock apt-get install -y -qq mmdebstrap; } \
            >"$WORK/apt.log" 2>&1 || {
            tail -n 30 "$WORK/apt.log"
            die "could not install mmdebstrap"
        }
    fi
    mirror=$(debian_mirror)
    [[ -n $mirror ]] || die "no Debian mirror in /etc/apt/sources.list.d/*.sources or /etc/apt/sources.list; set ORVANE_SID_MIRROR"
    for dir in "$SID" "$SID.new"; do
        ! mounted_below "$dir" || die "$dir still has file systems mounted in it; unmount them first"
        rm -rf --one-file-system "$dir"
    done
    say "mmdebstrap sid from $mirror"
    # Built aside and moved into place when complete, so that a failed or
    # killed build is never taken for a root.
    include=$(IFS=,; echo "${PACKAGES[*]}")
    if ! mmdebstrap --variant=apt --aptopt="$APT_VALID" --include="$include" sid "$SID.new" "$mirror" \
        >"$WORK/mmdebstrap.log" 2>&1; then
        tail -n 30 "$WORK/mmdebstrap.log"
        die "mmdebstrap failed; full log: $WORK/mmdebstrap.log"
    fi
    # mmdebstrap leaves --aptopt in the root's apt configuration; say it again
    # in a file of our own in case it stops doing so.
    echo "$APT_VALID;" >"$SID.new/etc/apt/apt.conf.d/99orvane-valid-until"
    echo "$wanted" >"$SID.new/.orvane-packages"
    mv "$SID.new" "$SID"
    say "root ready ($(du -sh --one-file-system "$SID" | cut -f1))"
fi

# ---------------------------------------------------------------------------
# This machine's network settings, copied in on every run

cp -L /etc/resolv.conf "$SID/etc/resolv.conf.new" && mv "$SID/etc/resolv.conf.new" "$SID/etc/resolv.conf"
CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt
[[ -f $CA_BUNDLE ]] && cp -L "$CA_BUNDLE" "$SID$CA_BUNDLE"

# inside WORDS: the words, less local paths (/path, file:/path, file:///path)
# that do not exist in the root, such as a wheel directory of this machine.
inside() {
    local word path kept=()
    local -a words
    read -ra words <<<"$1"
    for word in "${words[@]}"; do
        path="${word#file://}"
        path="${path#file:}"
        [[ $path == /* && ! -e $SID$path ]] && continue
        kept+=("$word")
    done
    echo "${kept[*]}"
}

# pip's global configuration files, each setting filtered through `inside`
# (a continuation line is a further word of the setting above it); a setting
# left with no words is dropped.
copy_pip_conf() {
    local conf="$1" line key="" value=""
    flush() {
        [[ -n $key ]] || return 0
        value=$(inside "$value")
        [[ -n $value ]] && echo "$key = $value"
        key=""
        value=""
    }
    mkdir -p "$(dirname "$SID$conf")"
    while IFS= read -r line || [[ -n $line ]]; do
        if [[ $line =~ ^[[:space:]]+[^[:space:]] && -n $key ]]; then
            value+=" $line"
            continue
        fi
        flush
        if [[ $line =~ ^([^[:space:]=:#\;\[][^=:]*[^[:space:]=:])[[:space:]]*[=:][[:space:]]*(.*)$ ]]; then
            key="${BASH_REMATCH[1]}"
            value="${BASH_REMATCH[2]}"
        else
            echo "$line"
        fi
    done <"$conf" >"$SID$conf"
    flush >>"$SID$conf"
}
for conf in /etc/xdg/pip/pip.conf /etc/pip.conf; do
    rm -f "$SID$conf"
    [[ -f $conf ]] && copy_pip_conf "$conf"
done

# The environment inside: a clean one, with this machine's PIP_* settings
# (filtered the same way) and the test-scaling knobs.
ENVIRONMENT=(HOME=/root LANG=C.UTF-8 PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin)
while IFS= read -r name; do
    value=$(inside "${!name}")
    [[ -n $value ]] && ENVIRONMENT+=("$name=$value")
done < <(compgen -e | grep -E '^(PIP_|ORVANE_HYPOTHESIS_EXAMPLES$|ORVANE_THREAD_SECONDS$|CI$)')

# ---------------------------------------------------------------------------
# Mounts, undone on every exit

# A run killed outright (SIGKILL) leaves its mounts behind; take them down
# first, so that nothing is stacked on them.
for fs in proc dev; do
    while mountpoint -q "$SID/$fs"; do
        umount -R "$SID/$fs" 2>/dev/null || umount -R -l "$SID/$fs" || die "could not unmount $SID/$fs"
    done
done
MOUNTS=()
unmount() {
    local target
    for target in "${MOUNTS[@]}"; do
        umount -R "$target" 2>/dev/null || umount -R -l "$target"
    done
    MOUNTS=()
}
trap unmount EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
for fs in proc dev; do
    # Recursive (dev/pts, dev/shm come along) and slave in one step, so that
    # unmounting the copies never reaches this machine's own, even when the
    # script is stopped right after the mount.
    mount --rbind --make-rslave "/$fs" "$SID/$fs" && MOUNTS+=("$SID/$fs") || die "could not bind-mount /$fs"
done

# ---------------------------------------------------------------------------
# The work tree, copied in

SRC=/root/orvane/src
rm -rf --one-file-system "$SID$SRC"
mkdir -p "$SID$SRC"
git -C "$ROOT" ls-files -z --cached --others --exclude-standard |
    tar -C "$ROOT" --null --files-from=- --ignore-failed-read -c 2>/dev/null |
    tar -C "$SID$SRC" -x || die "could not copy $ROOT into the root"

# ---------------------------------------------------------------------------
# The steps

# The names of the failed steps, one a line: the chains run in subshells.
FAILED_STEPS="$WORK/failed"
: >"$FAILED_STEPS"
# step NAME SCRIPT: runs the bash script inside the root, in the copied tree;
# a failure is recorded, and returned.
step() {
    local name="$1"
    say "$name"
    chroot "$SID" /usr/bin/env -i "${ENVIRONMENT[@]}" /bin/bash -euo pipefail -c "cd $SRC; $2" && return
    echo "$name" >>"$FAILED_STEPS"
    return 1
}

# The build's compiler output is kept, and any warning in it fails the step:
# the compilers in sid are newer than the ones the sources were written with.
version_chain() {
    local minor="$1" venv=/root/orvane/venv-$1 log=/root/orvane/install-$1.log
    step "install on $minor" "
        rm -rf $venv
        python$minor -VV
        python$minor -m venv $venv
        $venv/bin/python -m pip install --quiet --upgrade pip
        $venv/bin/python -m pip install --verbose '.[test,typing]' >$log 2>&1 || { tail -n 40 $log; exit 1; }
        ! grep -E ': warning: ' $log || { echo 'compiler warnings in the build'; exit 1; }" || return
    step "tests on $minor" "$venv/bin/python -m pytest"
    step "stubtest on $minor" "$venv/bin/python -m mypy.stubtest --mypy-config-file pyproject.toml orvane_data"
}

# The debug headers are symlinks into the release ones; GCC resolves system
# headers' symlinks (and CMake passes them as system headers), so without the
# flag the release pyconfig.h wins and the build lacks the debug accounting.
refleak_chain() {
    local venv=/root/orvane/venv-3.14-dbg
    step "reference-leak hunt on 3.14-dbg" "
        rm -rf $venv
        python3.14-dbg -m venv $venv
        $venv/bin/python -m pip install --quiet --upgrade pip
        $venv/bin/python -m pip install --quiet scikit-build-core cmake ninja pandas
        $venv/bin/python -m pip install --quiet --no-build-isolation --no-deps \
            -Ccmake.define.CMAKE_CXX_FLAGS=-fno-canonical-system-headers .
        cd /tmp
        $venv/bin/python $SRC/tools/refleak.py"
}

# Each version and the hunt side by side (they share only the root's
# packages); each chain's output is printed, in order, once all are done.
# Two test runs at once in the root's /tmp keep apart: pytest numbers and
# locks its directories.
# On a machine of fewer than 8 cores they run one after another.
source "$ROOT/tools/chains.sh"
for minor in "${VERSIONS[@]}"; do
    chain "$WORK/chain-$minor.log" version_chain "$minor"
done
chain "$WORK/chain-refleak.log" refleak_chain
chains_done
mapfile -t FAILED <"$FAILED_STEPS"

say "done"
if ((${#FAILED[@]})); then
    echo "sid: FAILED: ${FAILED[*]}"
    exit 1
fi
echo "sid: all steps passed"
