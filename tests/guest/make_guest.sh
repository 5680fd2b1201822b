#!/usr/bin/env bash
# Makes a Linux guest for qemu from this machine's own files: Debian's kernel (its package fetched by
# apt-get download into DIR and unpacked there; never part of the tree) and an initramfs of busybox,
# the kernel's modules for the USB host controller, the class drivers the camera binds (usb-storage,
# uvcvideo, snd-usb-audio), FAT and 9p. The guest's programs are this machine's own: its /usr and /etc
# come in read-only over 9p (tags "usr", "etc": the programs, their libraries and the loader's cache
# with the alternatives it points through); a third share (tag "out") is where its job is and what
# it writes.
# The guest runs "sh /out/job.sh" with its output in /out/job.log, then powers off.
#
#   make_guest.sh DIR      DIR/vmlinuz and DIR/initrd.cpio (kept while the kernel package is the same),
#                          and DIR/vmlinux when the kernel can be started uncompressed
set -euo pipefail
dir=$1
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
# One maker at a time (two trees' suites may share the directory).
exec 9>"$dir/.lock"
flock 9

for tool in busybox depmod; do
  command -v "$tool" >/dev/null || { echo "make_guest: no $tool (busybox-static, kmod)" >&2; exit 1; }
done
# The kernel package the metapackage names today: apt's answer (~1.5 processor seconds: with no package cache
# on disk apt reads all its lists at each start) is kept while apt's lists, its settings and dpkg's status are
# those it was given for (their names, sizes and times).
apt_state=$(ls -lR --time-style=+%s.%N /var/lib/apt/lists /etc/apt /var/lib/dpkg/status 2>/dev/null | sha256sum)
pkg=""
if [ -f "$dir/apt.state" ] && [ "$(sed -n 1p "$dir/apt.state")" = "$apt_state" ]; then pkg=$(sed -n 2p "$dir/apt.state"); fi
if [ -z "$pkg" ]; then
  pkg=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ { print $2; exit }')
  [ -z "$pkg" ] || printf '%s\n%s\n' "$apt_state" "$pkg" >"$dir/apt.state"
fi
[ -n "$pkg" ] || { echo "make_guest: apt knows no linux-image-amd64 (apt-get update?)" >&2; exit 1; }
# The kernel uncompressed, when its image has a PVH entry (qemu then starts it there): made from
# vmlinuz, kept while DIR/vmlinux.kernel names the same package (also when there is none to make).
unpack() {
  [ "$(cat "$dir/vmlinux.kernel" 2>/dev/null)" = "$pkg" ] && return 0
  rm -f "$dir/vmlinux" "$dir/vmlinux.new"
  if command -v python3 >/dev/null &&
    python3 "$(dirname "$0")/unpack_kernel.py" "$dir/vmlinuz" "$dir/vmlinux.new" 2>/dev/null; then
    mv "$dir/vmlinux.new" "$dir/vmlinux"
  fi
  rm -f "$dir/vmlinux.new"
  echo "$pkg" >"$dir/vmlinux.kernel"
}
if [ -f "$dir/vmlinuz" ] && [ -f "$dir/initrd.cpio" ] && [ "$(cat "$dir/kernel" 2>/dev/null)" = "$pkg" ]; then
  unpack
  exit 0
fi
rm -rf "$dir/pkg" "$dir/root" "$dir"/*.deb
(cd "$dir" && apt-get download -q "$pkg" >/dev/null 2>&1) || { echo "make_guest: apt-get download $pkg failed" >&2; exit 1; }
dpkg -x "$dir"/"$pkg"_*.deb "$dir/pkg"
version=${pkg#linux-image-}
depmod -b "$dir/pkg" "$version"
moddir=$dir/pkg/lib/modules/$version

# The modules in the order they load: each one's dependencies (modules.dep lists them nearest first)
# before it, each module once.
wanted="virtio_pci 9pnet_virtio 9p xhci-pci usb-storage sd_mod vfat nls_cp437 nls_ascii uvcvideo snd-usb-audio usbmon"
root=$dir/root
mkdir -p "$root"/{bb,modules,proc,sys,dev,tmp,usr,out,etc,run}
order=()
add() {
  local path=$1 dep
  for seen in "${order[@]:-}"; do [ "$seen" = "$path" ] && return; done
  for dep in $(awk -v m="$path:" '$1 == m { for (i = NF; i > 1; i--) print $i }' "$moddir/modules.dep"); do add "$dep"; done
  order+=("$path")
}
for m in $wanted; do
  path=$(awk -v m="/$m.ko:" 'index($1, m) { sub(":", "", $1); print $1; exit }' "$moddir/modules.dep")
  [ -n "$path" ] || { echo "make_guest: no module $m in $pkg" >&2; exit 1; }
  add "$path"
done
for path in "${order[@]}"; do
  cp "$moddir/$path" "$root/modules/"
  basename "$path" >>"$root/modules/order"
done

cp "$(command -v busybox)" "$root/bb/busybox"
for applet in $("$root/bb/busybox" --list); do [ "$applet" = busybox ] || ln -s busybox "$root/bb/$applet"; done
for d in bin sbin lib lib64; do ln -s "usr/$d" "$root/$d"; done
cat >"$root/init" <<'INIT'
#!/bb/sh
export PATH=/usr/bin:/usr/sbin:/bb
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp
for m in $(cat /modules/order); do insmod /modules/$m || echo "guest: insmod $m failed"; done
mount -t 9p -o ro,trans=virtio,version=9p2000.L,msize=262144,cache=loose usr /usr
mount -t 9p -o ro,trans=virtio,version=9p2000.L,msize=262144,cache=loose etc /etc
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 out /out
echo "guest: ready"
sh /out/job.sh >/out/job.log 2>&1
echo "guest: job ended $?"
sync
poweroff -f
INIT
chmod +x "$root/init"
(cd "$root" && find . | "$root/bb/busybox" cpio -o -H newc 2>/dev/null) >"$dir/initrd.cpio"
cp "$dir/pkg/boot/vmlinuz-$version" "$dir/vmlinuz"
rm -rf "$dir/pkg" "$root" "$dir"/*.deb
echo "$pkg" >"$dir/kernel"
unpack
