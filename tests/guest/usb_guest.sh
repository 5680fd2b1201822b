#!/usr/bin/env bash
# A Linux guest as the camera's USB host: boots the guest make_guest.sh made under qemu (its own
# emulation: a nested KVM may not start a guest at all) with an xHCI controller and a usb-redir
# device whose chardev is a server at WORK/redir.sock, waits for the guest's "guest: ready", then runs
# camsim once for each file of arguments given, one after the other, with --usb-redir there. A run
# ends by itself (its --for) or when the guest's job creates WORK/out/next.N (N from 1); then
# WORK/out/over.N tells the guest that run N has ended. Then it waits for the guest to power off.
# The guest's console is WORK/console.log, each run's output WORK/out/camsim.N.log (the guest reads
# it for what the camera did); the guest's job is WORK/out/job.sh (its output WORK/out/job.log).
#
#   usb_guest.sh CAMSIM GUEST WORK ARGS_FILE...
set -uo pipefail
camsim=$1 guest=$2 work=$3
shift 3
sock=$work/redir.sock
rm -f "$sock" "$work/out"/next.* "$work/out"/over.* "$work/console.log"
# The guest's kernel skips its boot-time check that the timer's interrupt comes within a few ticks of
# busy waiting (no_timer_check): under qemu's own emulation on a busy host the check can see too few
# and the kernel stops ("IO-APIC + timer doesn't work!") before the guest has started.
qemu-system-x86_64 -machine q35 -m 768 -smp 1 -display none -no-reboot -monitor none -nodefaults \
  -serial "file:$work/console.log" -kernel "$guest/vmlinuz" -initrd "$guest/initrd.cpio" \
  -append "console=ttyS0 quiet panic=-1 no_timer_check" -device qemu-xhci,id=xhci \
  -chardev "socket,id=redir,path=$sock,server=on,wait=off" -device usb-redir,chardev=redir,bus=xhci.0 \
  -virtfs local,path=/usr,mount_tag=usr,security_model=none,readonly=on \
  -virtfs local,path=/etc,mount_tag=etc,security_model=none,readonly=on \
  -virtfs "local,path=$work/out,mount_tag=out,security_model=none" >"$work/qemu.log" 2>&1 &
qemu=$!
stop() {
  kill "$qemu" 2>/dev/null
  wait "$qemu" 2>/dev/null
}
trap stop EXIT
# Bounded waits of the wall clock, a tenth of a second at a time.
wait_for() {
  local tenths=$1
  shift
  while ! "$@"; do
    kill -0 "$qemu" 2>/dev/null || return 1
    tenths=$((tenths - 1))
    [ "$tenths" -gt 0 ] || return 1
    sleep 0.1
  done
}
ready() { grep -q "guest: ready" "$work/console.log" 2>/dev/null; }
if ! wait_for 3000 ready; then
  echo "usb_guest: the guest did not start (console: $(tail -c 400 "$work/console.log" 2>/dev/null))" >&2
  exit 1
fi
for args in "$@"; do
  [ -f "$args" ] || { echo "usb_guest: no file $args" >&2; exit 1; }
done
n=0
for args in "$@"; do
  n=$((n + 1))
  # shellcheck disable=SC2046
  "$camsim" $(cat "$args") --usb-redir "$sock" >"$work/out/camsim.$n.log" 2>&1 </dev/null &
  run=$!
  running() { ! kill -0 "$run" 2>/dev/null || [ -e "$work/out/next.$n" ]; }
  wait_for 3000 running
  kill -TERM "$run" 2>/dev/null
  wait "$run" 2>/dev/null
  touch "$work/out/over.$n"
done
off() { ! kill -0 "$qemu" 2>/dev/null; }
wait_for 1200 off || echo "usb_guest: the guest did not power off" >&2
wait "$qemu" 2>/dev/null
trap - EXIT
grep -q "guest: job ended 0" "$work/console.log"
