# The guest's job against the camera (busybox sh, the host's own tools over 9p): the camera as mass
# storage, then as the UVC webcam, then as the UAC microphone, then as the 3A tuning channel, then as
# the bitstream channel, one camsim run each (usb_guest.sh);
# /out/next.N ends run N. What the tools say goes into /out for the test to judge.
dev=/sys/bus/usb/devices/1-1
# The waits have no clock of their own: on a busy host the guest runs many times slower than alone.
# Each ends when what it waits for has come, or when the host has ended the camera's run (the run's
# board-time bound, or the host's own: /out/over.N), so a camera that never comes fails the run's
# step and the job goes on with the next run.
# usb-storage waits a second for a new device to settle before it scans it: the camera needs none.
echo 0 >/sys/module/usb_storage/parameters/delay_use
run=1
# The guest's own clock at each step (its seconds since boot), for a look at where a slow run's time went.
mark() { echo "$(cut -d' ' -f1 /proc/uptime) run $run: $*" >>/out/marks.log; }
mark job started
over() { [ -e /out/over.$run ]; }
# The waits' pause, a tenth of a second: a read of a pipe that never brings anything, with a time-out
# (the shell's own read: a program started every tenth of a second costs the emulated guest a third
# of its processor while it waits).
mkfifo /tmp/tick
exec 8<>/tmp/tick
tick() { read -r -t 0.1 _ <&8 || :; }
# A file's first line ("" when there is no file).
value() {
  local v=
  read -r v 2>/dev/null <"$1"
  echo "$v"
}
# The kernel's reports that its enumeration of the camera failed, as they come.
/usr/bin/dmesg -w 2>/dev/null | /usr/bin/grep --line-buffered -e "usb1-port1: unable to enumerate USB device" \
  -e "usb 1-1: can't read configurations" >>/tmp/enumeration &
# Until the camera is on the bus (with this product id, when one is given). When the kernel reports
# that its enumeration failed (on a busy host a control transfer of the enumeration can take longer
# than the kernel's fixed 5 s, and the kernel gives the port up), the job does what a user does: the
# cable out and in again (the host starts the camera's run again), once a run. A second failure is
# the run's.
wait_device() {
  local product=
  until [ -e $dev/product ] && { read -r product <$dev/idProduct; } 2>/dev/null && [ "${1:-$product}" = "$product" ]; do
    over && { echo "no device 4255:${1:-}"; return 1; }
    if [ -s /tmp/enumeration ]; then
      if [ -e /out/replug.$run ]; then
        echo "run $run: the camera's enumeration failed again after the cable was plugged in again:"
        cat /tmp/enumeration
        return 1
      fi
      echo "run $run: $(cat /tmp/enumeration); the cable plugged in again" >>/out/enumeration.log
      mark enumeration failed, the cable plugged in again
      : >/tmp/enumeration
      : >/out/replug.$run
      until over || [ -e /out/replugged.$run ]; do tick; done
    fi
    tick
  done
}
# Until the file is there.
wait_node() {
  until [ -e "$1" ]; do
    over && { echo "no $1"; return 1; }
    tick
  done
}
# Until the camera's output in this run (/out/camsim.N.log) shows TEXT, after the first line showing
# AFTER when that is given: what the camera has done where the guest sees nothing of it.
wait_camera() {
  until /bb/awk -v text="$1" -v after="${2:-}" 'after == "" || index($0, after) { on = 1 }
      on && index($0, text) { found = 1; exit } END { exit !found }' /out/camsim.$run.log 2>/dev/null; do
    over && { echo "no \"$1\" from the camera"; return 1; }
    tick
    tick
  done
}
# Ends the run: the host stops the camera, whose device then leaves the bus (or is already another's).
# Each run's word has a name of its own (a name the host took away and the guest made again was once
# refused by the share). A report of a failed enumeration that the kernel's own next try made good is
# the run's own.
next() {
  local num now=
  mark done
  num=$(value $dev/devnum)
  until over || [ -e /out/next.$run ]; do { : >/out/next.$run; } 2>/dev/null || tick; done
  until over; do tick; done
  while { read -r now <$dev/devnum; } 2>/dev/null && [ "$now" = "$num" ]; do tick; done
  run=$((run + 1))
  : >/tmp/enumeration
  mark the device of the last run gone
}
# Until the device's node for programs on libusb is there.
wait_usbfs() { wait_node "/dev/bus/usb/$(printf %03d "$(value $dev/busnum)")/$(printf %03d "$(value $dev/devnum)")"; }
driver() { basename "$(readlink $dev/$1/driver)"; }

# The disk of the camera's first LUN (SCSI 0:0:0:0), once the kernel has made it: the kernel names
# the disks in the order their probes end, so the card (LUN 0) may be sdb when the second LUN's probe
# ended first.
card_disk() {
  until over; do
    for b in /sys/bus/scsi/devices/*:0:0:0/block/*; do
      [ -e "$b" ] && [ -e "/dev/${b##*/}" ] && echo "${b##*/}" && return 0
    done
    tick
  done
  return 1
}

# Mass storage: the card is the first LUN. The guest reads every file on it, writes one of its own
# (the camera reads it at its next boot) and checks the card before and after.
if wait_device 0001 && disk=$(card_disk); then
  mark disk $disk
  lsusb -v -d 4255:0001 >/out/msc.lsusb 2>&1
  echo "$(driver 1-1:1.0)" >/out/msc.drivers
  fsck.fat -n /dev/$disk >/out/msc.fsck 2>&1
  echo "status $?" >>/out/msc.fsck
  mkdir -p /tmp/card
  if mount -t vfat /dev/$disk /tmp/card; then
    (cd /tmp/card && find . -type f | sort | xargs md5sum) >/out/msc.md5
    seq 60000 >/tmp/card/WROTE.BIN
    umount /tmp/card
    fsck.fat -n /dev/$disk >/out/msc.fsck2 2>&1
    echo "status $?" >>/out/msc.fsck2
  fi
else
  echo "no disk of the first LUN"
fi
next

# The number of whole pictures among those capture N also wrote one by one, each judged by djpeg -strict
# on the host (usb_guest.sh): the pictures copied to /out/pictures.N, /out/judge.N asks, /out/judged.N
# answers. Twelve starts of djpeg under emulation cost the guest over two seconds.
whole_pictures() {
  /bb/rm -rf /out/pictures.$1 /out/judged.$1
  /bb/cp -r /tmp/pictures /out/pictures.$1
  : >/out/judge.$1
  until [ -e /out/judged.$1 ]; do
    over && { echo 0; return; }
    tick
  done
  value /out/judged.$1
}

# The UVC webcam: its formats and controls, then a capture at 640 x 480.
if wait_device 0004 && wait_node /dev/video0; then
  mark video0
  lsusb -v -d 4255:0004 >/out/uvc.lsusb 2>&1
  echo "$(driver 1-1:1.0) $(driver 1-1:1.1)" >/out/uvc.drivers
  v4l2-ctl -d /dev/video0 --info --list-formats-ext --list-ctrls >/out/uvc.v4l2 2>&1
  # The processing unit's brightness set and read back through the class.
  v4l2-ctl -d /dev/video0 -c brightness=-10 >/out/uvc.brightness 2>&1
  v4l2-ctl -d /dev/video0 -C brightness >>/out/uvc.brightness 2>&1
  # Twelve pictures. The guest's emulated controller loses a picture's isochronous packets when the
  # host has left it no processor time for a while (its buffer of them overflows), and uvcvideo hands
  # such a picture on: a capture with more than two cut pictures is taken again, as a user would.
  for take in 1 2 3; do
    rm -rf /tmp/pictures && mkdir /tmp/pictures
    ffmpeg -nostdin -hide_banner -loglevel warning -f v4l2 -input_format mjpeg -video_size 640x480 \
      -framerate 15 -i /dev/video0 -frames:v 12 -c copy -y /out/uvc.mkv -frames:v 12 -c copy -f image2 \
      /tmp/pictures/%02d.jpg >/out/uvc.ffmpeg 2>&1
    echo "status $?" >>/out/uvc.ffmpeg
    mark capture $take
    [ "$(whole_pictures $take)" -ge 10 ] && break
  done
  echo "$take" >/out/uvc.takes
fi
next

# The UAC microphone: its identity, the audio class driver, the sound card it makes and its sound.
if wait_device && wait_node /proc/asound/card0/stream0; then
  mark sound card
  lsusb -v -d 4255:0005 >/out/uac.lsusb 2>&1
  echo "$(driver 1-1:1.0) $(driver 1-1:1.1)" >/out/uac.drivers
  cat /proc/asound/cards /proc/asound/card0/stream0 >/out/uac.cards
  # Two seconds of the microphone, as the card gives them. The camera's sound comes some 1.7 s after
  # the stream's start (the encoding started and stopped by the driver's probe ends first), later
  # from a camera that a busy host slows down: ALSA gives a read up after 1.1 buffers' time without a
  # period, so the buffer is 8 s (2 s left a few tenths), the period 0.1 s. On a busy host arecord's
  # read has also ended with "Input/output error" within a second of the camera's start of the
  # stream, the kernel saying nothing: a recording that fails is taken again, once, as a user would
  # (the failed one's words in /out/uac.failed).
  for take in 1 2; do
    arecord -q --buffer-time=8000000 --period-time=100000 -D hw:0,0 -f S16_LE -r 48000 -c 1 -d 2 -t raw /out/uac.pcm >/out/uac.arecord 2>&1
    echo "status $?" >>/out/uac.arecord
    [ "$(cat /out/uac.arecord)" = "status 0" ] && break
    cat /out/uac.arecord >>/out/uac.failed
  done
fi
next

# The tuning channel, to the 3A tuning tool on python3-usb (/out/aaa_tool.py). The cable's insertion
# starts the tuning class again a moment after its first start: the tool takes the device once the
# camera has done so (the camera of this run's last start, when the cable went in again).
if wait_device && wait_camera "Finalize USB AAA Class" && wait_device && wait_usbfs; then
  mark tuning channel
  # The reply to the capture comes before the camera has taken and written the still: the tool asks
  # for the capture's raw picture until there is one. Last, a cable insertion handed to the
  # application (it starts the tuning class again).
  /usr/bin/python3 /out/aaa_tool.py preview /out/preview.nv12 lsusb /out/aaa.lsusb checks table /out/table.bin \
    /out/table.back settings capture raw cable >/out/aaa.txt 2>&1
  mark tuning tool ended
  # The still on the card (the recorder back in its preview once the picture is written), and the
  # tuning class started again by the insertion, before the run ends.
  wait_camera "recorder: host message 0x00000001" "Consumption time is"
  wait_camera "Finalize USB AAA Class" "One more raw captured"
fi
next

# The bitstream channel, to the file server on python3-usb (/out/bitstream_tool.py) serving /out: the
# camera copies GUEST.BIN to its card and back as BACK.BIN, two files opened and closed. The camera
# boots its recorder and checks the card before it starts the channel.
if wait_device && wait_usbfs; then
  mark bitstream channel
  /usr/bin/python3 /out/bitstream_tool.py serve /out 2 >/out/bitstream.txt 2>&1
  echo "status $?" >>/out/bitstream.txt
fi
next
dmesg >/out/dmesg.log
