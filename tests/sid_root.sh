#!/usr/bin/env bash
# A Debian unstable root for the interpreters and compilers the host lacks.
#
#   tests/sid_root.sh make ROOT           debootstraps ROOT unless it is already complete
#   tests/sid_root.sh run ROOT DIR CMD..  runs CMD inside ROOT, in DIR, with DIR of the host
#                                         visible at the same place inside
#
# Packages come from the Debian archive the host's apt uses, and pip inside
# reaches the same index as the host's pip: its certificate bundle and pip
# configuration are copied in before every run. /proc and /dev (with its pty
# devices) are bind-mounted inside a mount namespace of the run's own, so the
# mounts go away with the run however it ends and never reach the host's table.
set -euo pipefail

# Python 3.14 and 3.15 with what building and testing the module needs.
packages=python3.14,python3.14-dev,python3.14-venv,python3.15,python3.15-dev,python3.15-venv,g++,make

# The first Debian archive among the host's apt sources (not its security archive).
host_mirror() {
    local files=(/etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources)
    local uri
    uri=$(cat "${files[@]}" 2>/dev/null |
          awk '/^URIs:/ { for (i = 2; i <= NF; i++) print $i } /^deb / { for (i = 2; i <= NF; i++) if ($i !~ /^\[/) { print $i; break } }' |
          grep -E '/debian/?$' | head -n 1)
    if [ -z "$uri" ]; then
        echo "no Debian archive in the host's apt sources" >&2
        exit 1
    fi
    echo "$uri"
}

make_root() {
    local root=$1
    if [ -f "$root/.complete" ]; then
        return
    fi
    if [ "$(id -u)" != 0 ]; then
        echo "making the Debian unstable root needs root (debootstrap, chroot)" >&2
        exit 1
    fi
    if ! command -v debootstrap >/dev/null; then
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=600 debootstrap
    fi
    # A half-made root from a run that was stopped is started again.
    if [ -e "$root" ]; then
        rm -rf --one-file-system "$root"
    fi
    mkdir -p "$(dirname "$root")"
    debootstrap --variant=minbase --include="$packages" sid "$root" "$(host_mirror)"
    touch "$root/.complete"
}

run_in_root() {
    local root dir
    root=$(realpath "$1")
    dir=$(realpath "$2")
    shift 2
    if [ ! -f "$root/.complete" ]; then
        echo "$root is not a complete root: run $0 make $root first" >&2
        exit 1
    fi
    # What pip needs to reach the host's index, and a name server.
    cp -L /etc/resolv.conf "$root/etc/resolv.conf"
    mkdir -p "$root/etc/ssl/certs" "$root/root/.config/pip"
    cp -L /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/ca-certificates.crt"
    rm -f "$root/etc/pip.conf" "$root/root/.config/pip/pip.conf"
    if [ -f /etc/pip.conf ]; then cp -L /etc/pip.conf "$root/etc/pip.conf"; fi
    if [ -f "$HOME/.config/pip/pip.conf" ]; then cp -L "$HOME/.config/pip/pip.conf" "$root/root/.config/pip/pip.conf"; fi
    mkdir -p "$root$dir"
    # A clean environment inside, but for pip's settings and the build's parallelism.
    local env=(HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8)
    local name
    for name in $(compgen -e); do
        case $name in
            PIP_* | CMAKE_BUILD_PARALLEL_LEVEL | CI | TERM) env+=("$name=${!name}") ;;
        esac
    done
    unshare --mount --propagation slave -- bash -euc '
        root=$1 dir=$2; shift 2
        mount --rbind /proc "$root/proc"
        mount --rbind /dev "$root/dev"
        mount --bind "$dir" "$root$dir"
        exec chroot "$root" /usr/bin/env -i "$@"
    ' bash "$root" "$dir" "${env[@]}" bash -c 'cd "$1" && shift && exec "$@"' bash "$dir" "$@"
}

case ${1:-} in
    make) make_root "$2" ;;
    run) shift; run_in_root "$@" ;;
    *) echo "usage: $0 make ROOT | run ROOT DIR CMD..." >&2; exit 2 ;;
esac
