#!/usr/bin/env bash
# Runs `nosk serve` on the kernel's own serial drivers in a small Linux guest
# (QEMU, no KVM needed): the 8250, an FTDI adapter (ftdi_sio) and a CDC-ACM
# port (cdc-acm), and plays the device from the host at the line's pace,
# beside the same cases on a host pty (tests/test_guest.cpp,
# tests/guest/README.md).
#
# The guest is Debian's own kernel and busybox-static, unpacked from their
# packages (nothing of them is installed) into NOSK_CACHE/guest (default
# /var/cache/ambrel-nosk/guest); a missing or partial cache is made again.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS=0

bash scripts/install-deps.sh
bash scripts/install-packages.sh qemu-system-x86 cpio xz-utils

cache="${NOSK_CACHE:-/var/cache/ambrel-nosk}/guest"
mkdir -p "$cache"

# The kernel package that linux-image-amd64 stands for, and busybox-static's
# version; the package lists are fetched when they do not tell.
kernel_package() { apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[0-9].*\)$/\1/p' | head -n 1; }
busybox_version() { apt-cache policy busybox-static 2>/dev/null | sed -n 's/^ *Candidate: \([^(].*\)$/\1/p'; }
kpkg=$(kernel_package)
bbver=$(busybox_version)
if [ -z "$kpkg" ] || [ -z "$bbver" ]; then
  apt-get update -qq
  kpkg=$(kernel_package)
  bbver=$(busybox_version)
fi
[ -n "$kpkg" ] && [ -n "$bbver" ] || { echo "test-guest: linux-image-amd64 or busybox-static is not in the package lists" >&2; exit 1; }

# apt-get download into the current folder; a package gone from the mirror
# since the lists were fetched is looked up again once.
download() { apt-get download -q "$1" >/dev/null 2>&1 || { apt-get update -qq && apt-get download -q "$1" >/dev/null; }; }

# The USB modules the guest loads (with busybox insmod: the package has no
# modules.dep, tests/guest/README.md gives the order).
usb_modules=(usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio cdc-acm udc-core dummy_hcd u_serial configfs
  libcomposite usb_f_acm)

# One folder per package version; a folder is used only once it is whole.
kdir="$cache/$kpkg"
if [ ! -s "$kdir/vmlinux" ] || [ ! -e "$kdir/modules/.whole" ]; then
  echo "test-guest: unpacking the kernel of $kpkg" >&2
  work=$(mktemp -d "$cache/.work.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && download "$kpkg")
  dpkg-deb --fsys-tarfile "$work"/*.deb | tar -x -C "$work" --wildcards './boot/vmlinuz-*' \
    './lib/modules/*/kernel/drivers/usb/*' './lib/modules/*/kernel/fs/configfs/*'
  mkdir -p "$work/modules"
  for m in "${usb_modules[@]}"; do
    found=$(find "$work/lib/modules" -name "$m.ko" | head -n 1)
    [ -n "$found" ] || { echo "test-guest: $m.ko is not in $kpkg" >&2; exit 1; }
    cp "$found" "$work/modules/"
  done
  touch "$work/modules/.whole"
  vmlinuz=$(ls "$work"/boot/vmlinuz-*)
  # QEMU boots the kernel's ELF directly (PVH entry), which is quicker than
  # the compressed image through a BIOS. The ELF is the xz payload of the
  # bzImage: its offset and length are in the setup header.
  setup_sects=$(od -An -tu1 -j 0x1f1 -N1 "$vmlinuz" | tr -d ' ')
  payload_offset=$(od -An -tu4 -j 0x248 -N4 "$vmlinuz" | tr -d ' ')
  payload_length=$(od -An -tu4 -j 0x24c -N4 "$vmlinuz" | tr -d ' ')
  start=$(( (setup_sects + 1) * 512 + payload_offset ))
  dd if="$vmlinuz" of="$work/payload.xz" iflag=skip_bytes,count_bytes skip="$start" count="$payload_length" \
    bs=1M status=none
  xz -dc --single-stream < "$work/payload.xz" > "$work/vmlinux"
  [ "$(head -c 4 "$work/vmlinux" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] ||
    { echo "test-guest: the kernel's payload is not an ELF image" >&2; exit 1; }
  # Earlier kernels are not needed any more.
  rm -rf "$cache"/linux-image-*
  mkdir -p "$kdir"
  mv "$work/vmlinux" "$kdir/vmlinux"
  rm -rf "$kdir/modules"
  mv "$work/modules" "$kdir/modules"
  rm -rf "$work"
  trap - EXIT
fi

bdir="$cache/busybox-static_${bbver//:/_}"
if [ ! -x "$bdir/busybox" ]; then
  echo "test-guest: unpacking busybox-static $bbver" >&2
  work=$(mktemp -d "$cache/.work.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && download busybox-static)
  dpkg-deb -x "$work"/busybox-static_*.deb "$work/root"
  rm -rf "$cache"/busybox-static_*
  mkdir -p "$bdir"
  mv "$work/root/bin/busybox" "$bdir/busybox"
  rm -rf "$work"
  trap - EXIT
fi

cmake -S . -B build -DNOSK_WERROR=ON >/dev/null
cmake --build build -j2 --target nosk nosk_guest_tests >/dev/null
echo "test-guest: ready in ${SECONDS} s (packages, guest files, build)" >&2

# The 8250 guest and the USB guest run side by side: both spend most of
# their time waiting on the line's pace. Each log is shown whole when its
# run ends. timeout signals the whole process group, QEMU included, if a run
# hangs; the tests stop QEMU themselves.
suites=$(build/tests/nosk_guest_tests --gtest_list_tests | sed -n 's/^\([A-Za-z0-9_]*\)\.$/\1/p' | sort | tr '\n' ' ')
[ "$suites" = "GuestLine GuestUsb UsbReplug " ] ||
  { echo "test-guest: the suites are now $suites: give each a guest run below" >&2; exit 1; }
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
# Each run is its timeout (exec), so that a stop of this script reaches
# the guests through it.
run() {
  NOSK_GUEST_KERNEL="$kdir/vmlinux" NOSK_GUEST_BUSYBOX="$bdir/busybox" NOSK_GUEST_MODULES="$kdir/modules" \
    exec timeout --kill-after=10 600 build/tests/nosk_guest_tests --gtest_filter="$1" >"$logs/$2" 2>&1
}
uart= usb=
trap 'kill -TERM $uart $usb 2>/dev/null; wait; exit 143' INT TERM
run 'GuestLine.*' 8250.log &
uart=$!
run 'GuestUsb.*:UsbReplug.*' usb.log &
usb=$!
status=0
wait "$uart" || status=$?
echo "== the 8250 guest (its run ended at ${SECONDS} s)"
cat "$logs/8250.log"
wait "$usb" || status=$?
echo "== the USB guest: ftdi_sio, cdc-acm (its run ended at ${SECONDS} s)"
cat "$logs/usb.log"
echo "test-guest: total run time ${SECONDS} s"
exit "$status"
