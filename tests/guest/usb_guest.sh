#!/usr/bin/env bash
# A Linux guest as the camera's USB host: boots the guest make_guest.sh made under qemu (its own
# emulation: a nested KVM may not start a guest at all) with an xHCI controller and a usb-redir
# device whose chardev is a server at WORK/redir.sock, waits for the guest's "guest: ready", then runs
# camsim once for each file of arguments given, one after the other, with --usb-redir there (and the
# options of ARGS_FILE.first, when there is one, at the run's first start). A run ends by itself (its
# --for) or when the guest's job creates WORK/out/next.N (N from 1); then WORK/out/over.N tells the
# guest that run N has ended; WORK/out/replug.N starts the run's camera again, once. Then it waits for
# the guest to power off. WORK/stages.log says when each stage ended (the host's wall clock) and the
# processor time camsim and qemu had taken.
# The guest's console is WORK/console.log, each run's output WORK/out/camsim.N.log (the guest reads
# it for what the camera did); the guest's job is WORK/out/job.sh (its output WORK/out/job.log).
#
#   usb_guest.sh CAMSIM GUEST WORK ARGS_FILE...
set -uo pipefail
camsim=$1 guest=$2 work=$3
shift 3
sock=$work/redir.sock
# Each stage's wall time (seconds from the start), for a look at where a slow run's time went.
start=$(date +%s.%N)
stage() { awk -v now="$(date +%s.%N)" -v start="$start" -v what="$*" 'BEGIN { printf "%.1f %s\n", now - start, what }' >>"$work/stages.log"; }
# A process's processor seconds so far (user + system, its threads and waited-for children).
cpu_of() { awk -v tck="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.1f", ($12 + $13 + $14 + $15) / tck }' "/proc/$1/stat" 2>/dev/null; }
rm -f "$work/stages.log"
rm -f "$sock" "$work/out"/next.* "$work/out"/over.* "$work/console.log"
# The kernel uncompressed when make_guest.sh could make it (the bzImage's own decompression is some
# six seconds of emulation).
kernel=$guest/vmlinux
[ -f "$kernel" ] || kernel=$guest/vmlinuz
# The guest's kernel skips its boot-time check that the timer's interrupt comes within a few ticks of
# busy waiting (no_timer_check): under qemu's own emulation on a busy host the check can see too few
# and the kernel stops ("IO-APIC + timer doesn't work!") before the guest has started. Its crypto
# self-tests and its mitigations of speculative execution (each system call and fault dearer under
# emulation) are nothing to this test.
qemu-system-x86_64 -machine q35 -m 768 -smp 1 -display none -no-reboot -monitor none -nodefaults \
  -serial "file:$work/console.log" -kernel "$kernel" -initrd "$guest/initrd.cpio" \
  -append "console=ttyS0 quiet panic=-1 no_timer_check cryptomgr.notests mitigations=off" -device qemu-xhci,id=xhci \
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
# Bounded waits of the wall clock, a tenth of a second at a time: the shell's own read with a time-out, of a
# pipe that nothing writes to (a start of sleep and of grep at every tick cost more than the waiting).
rm -f "$work/tick"
mkfifo "$work/tick"
exec 8<>"$work/tick"
# The guest's pictures judged here (camera_job.sh's whole_pictures): out/judge.T asks for the number of
# out/pictures.T/*.jpg that djpeg -strict decodes, out/judged.T answers.
judge() {
  local ask t n p
  for ask in "$work"/out/judge.*; do
    [ -e "$ask" ] || continue
    t=${ask##*.} n=0
    for p in "$work/out/pictures.$t"/*.jpg; do djpeg -strict "$p" >/dev/null 2>&1 && n=$((n + 1)); done
    echo "$n" >"$work/out/judged.$t.new" && mv "$work/out/judged.$t.new" "$work/out/judged.$t"
    rm -f "$ask"
  done
}
wait_for() {
  local tenths=$1 _
  shift
  while ! "$@"; do
    kill -0 "$qemu" 2>/dev/null || return 1
    judge
    tenths=$((tenths - 1))
    [ "$tenths" -gt 0 ] || return 1
    read -r -t 0.1 -u 8 _ || :
  done
}
ready() {
  local line
  [ -f "$work/console.log" ] || return 1
  while IFS= read -r line; do [[ $line == *"guest: ready"* ]] && return 0; done <"$work/console.log"
  return 1
}
if ! wait_for 3000 ready; then
  echo "usb_guest: the guest did not start (console: $(tail -c 400 "$work/console.log" 2>/dev/null))" >&2
  exit 1
fi
stage guest ready
for args in "$@"; do
  [ -f "$args" ] || { echo "usb_guest: no file $args" >&2; exit 1; }
done
n=0
for args in "$@"; do
  n=$((n + 1))
  # The run's camera, with the options of ARGS_FILE.first at its first start when there is one.
  start() {
    # shellcheck disable=SC2046
    "$camsim" $(cat "$args") "$@" --usb-redir "$sock" >"$work/out/camsim.$n.log" 2>&1 </dev/null &
    run=$!
  }
  stop_run() {
    used=$(cpu_of "$run")
    kill -TERM "$run" 2>/dev/null
    wait "$run" 2>/dev/null
  }
  # shellcheck disable=SC2046
  start $(cat "$args.first" 2>/dev/null)
  stage "run $n started"
  # Once a run, the guest's job may ask for the cable out and in again (out/replug.N: the guest's
  # kernel gave up enumerating the camera): the camera's run starts again (its output before in
  # out/camsim.N.before.log), and out/replugged.N says so.
  replug=0
  running() { ! kill -0 "$run" 2>/dev/null || [ -e "$work/out/next.$n" ] || { [ "$replug" = 0 ] && [ -e "$work/out/replug.$n" ]; }; }
  wait_for 3000 running
  if [ "$replug" = 0 ] && [ -e "$work/out/replug.$n" ] && [ ! -e "$work/out/next.$n" ] && kill -0 "$run" 2>/dev/null; then
    replug=1
    stop_run
    mv "$work/out/camsim.$n.log" "$work/out/camsim.$n.before.log"
    start
    touch "$work/out/replugged.$n"
    stage "run $n plugged in again, camsim ${used:-?} CPU-s before"
    wait_for 3000 running
  fi
  stop_run
  touch "$work/out/over.$n"
  stage "run $n over, camsim ${used:-?} CPU-s, qemu $(cpu_of "$qemu") CPU-s so far"
done
off() { ! kill -0 "$qemu" 2>/dev/null; }
wait_for 1200 off || echo "usb_guest: the guest did not power off" >&2
wait "$qemu" 2>/dev/null
stage guest off
trap - EXIT
grep -q "guest: job ended 0" "$work/console.log"
