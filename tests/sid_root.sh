#!/usr/bin/env bash
# A Debian unstable root for the interpreters and compilers the host lacks,
# and one of 64-bit ARM, whose programs run under qemu-user.
#
#   tests/sid_root.sh make ROOT           debootstraps ROOT unless it is already complete
#   tests/sid_root.sh make-arm64 ROOT     the same for arm64: its CPython 3.13, 3.14 and 3.15
#                                         with their headers, run through qemu-user's binfmt handler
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
# Every CPython that Debian has for arm64 from 3.12 on (sid has 3.13 to 3.15;
# trixie 3.13 alone; bookworm 3.11; none has 3.12), and their headers, which
# the wheels for them are cross-compiled against.
arm64_packages=python3.13,python3.13-dev,python3.13-venv,python3.14,python3.14-dev,python3.14-venv,python3.15,python3.15-dev,python3.15-venv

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

# Installs debootstrap on the host unless it is there.
need_debootstrap() {
    if [ "$(id -u)" != 0 ]; then
        echo "making a Debian root needs root (debootstrap, chroot)" >&2
        exit 1
    fi
    if ! command -v debootstrap >/dev/null; then
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=600 debootstrap
    fi
}

# A half-made root from a run that was stopped is started again.
clear_root() {
    if [ -e "$1" ]; then
        rm -rf --one-file-system "$1"
    fi
    mkdir -p "$(dirname "$1")"
}

make_root() {
    local root=$1
    if [ -f "$root/.complete" ]; then
        return
    fi
    need_debootstrap
    clear_root "$root"
    debootstrap --variant=minbase --include="$packages" sid "$root" "$(host_mirror)"
    touch "$root/.complete"
}

# The kernel runs arm64 programs through qemu-user's handler, registered with
# binfmt_misc; its interpreter is looked for inside the root (no F flag), so
# it is copied there.
arm64_handler() {
    local root=$1 handler=/proc/sys/fs/binfmt_misc/qemu-aarch64 interpreter
    if ! command -v qemu-aarch64-static >/dev/null || ! command -v update-binfmts >/dev/null; then
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=600 \
            qemu-user-static binfmt-support
    fi
    if [ ! -e /proc/sys/fs/binfmt_misc/status ]; then
        mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
    fi
    if [ ! -e "$handler" ] || ! grep -qx enabled "$handler"; then
        update-binfmts --enable qemu-aarch64
    fi
    interpreter=$(sed -n 's/^interpreter //p' "$handler")
    mkdir -p "$root$(dirname "$interpreter")"
    cp -L "$(command -v qemu-aarch64-static)" "$root$interpreter"
}

# Only the first stage of debootstrap runs: it fetches every package and
# unpacks the base system on the host. The rest are unpacked on the host too,
# by dpkg-deb, instead of by debootstrap's second stage, which runs dpkg and
# every package's scripts through qemu and took 14 minutes on two processors.
# What runs in this root needs only the packages' files; their scripts would
# add users, byte-compile and register alternatives. The loader's cache and
# the users' and groups' files are then made as those scripts would make them.
make_arm64_root() {
    local root=$1 deb
    if [ -f "$root/.complete" ]; then
        arm64_handler "$root"
        return
    fi
    need_debootstrap
    clear_root "$root"
    debootstrap --arch=arm64 --foreign --variant=minbase --include="$arm64_packages" sid "$root" "$(host_mirror)"
    for deb in "$root"/var/cache/apt/archives/*.deb; do
        dpkg-deb --extract "$deb" "$root"
    done
    rm -f "$root"/var/cache/apt/archives/*.deb
    cp "$root/usr/share/base-passwd/passwd.master" "$root/etc/passwd"
    cp "$root/usr/share/base-passwd/group.master" "$root/etc/group"
    arm64_handler "$root"
    chroot "$root" /sbin/ldconfig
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
    make-arm64) make_arm64_root "$2" ;;
    run) shift; run_in_root "$@" ;;
    *) echo "usage: $0 make ROOT | make-arm64 ROOT | run ROOT DIR CMD..." >&2; exit 2 ;;
esac
