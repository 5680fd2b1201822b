# The guest's job against the camera (busybox sh, the host's own tools over 9p): the camera as mass
# storage, then as the UVC webcam, then as the UAC microphone, then as the 3A tuning channel, then as
# the bitstream channel, one camsim run each (usb_guest.sh);
# /out/next ends each run. What the tools say goes into /out for the test to judge.
dev=/sys/bus/usb/devices/1-1
# The waits are long: on a busy host the guest runs many times slower than alone, and a wait that
# runs out fails the whole run where waiting longer costs nothing when all goes well.
# Waits (tenths of a second) until the device with this product id is on the bus.
wait_product() {
  for i in $(seq 1800); do
    [ "$(cat $dev/idProduct 2>/dev/null)" = "$1" ] && return 0
    sleep 0.1
  done
  echo "no device 4255:$1"
  return 1
}
# Waits (tenths of a second, 900 unless given) until the file is there.
wait_node() {
  for i in $(seq ${2:-900}); do
    [ -e "$1" ] && return 0
    sleep 0.1
  done
  echo "no $1"
  return 1
}
next() {
  touch /out/next
  for i in $(seq 900); do
    [ -e $dev ] || return 0
    sleep 0.1
  done
  echo "the device stayed"
}
driver() { basename "$(readlink $dev/$1/driver)"; }

# The disk of the camera's first LUN (SCSI 0:0:0:0), once the kernel has made it: the kernel names
# the disks in the order their probes end, so the card (LUN 0) may be sdb when the second LUN's probe
# ended first.
card_disk() {
  for i in $(seq 900); do
    for b in /sys/bus/scsi/devices/*:0:0:0/block/*; do
      [ -e "$b" ] && [ -e "/dev/${b##*/}" ] && echo "${b##*/}" && return 0
    done
    sleep 0.1
  done
  return 1
}

# Mass storage: the card is the first LUN. The guest reads every file on it, writes one of its own
# (the camera reads it at its next boot) and checks the card before and after.
if wait_product 0001 && disk=$(card_disk); then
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

# The UVC webcam: its formats and controls, then a capture at 640 x 480.
if wait_product 0004 && wait_node /dev/video0; then
  lsusb -v -d 4255:0004 >/out/uvc.lsusb 2>&1
  echo "$(driver 1-1:1.0) $(driver 1-1:1.1)" >/out/uvc.drivers
  v4l2-ctl -d /dev/video0 --info --list-formats-ext --list-ctrls >/out/uvc.v4l2 2>&1
  # The processing unit's brightness set and read back through the class.
  v4l2-ctl -d /dev/video0 -c brightness=-10 >/out/uvc.brightness 2>&1
  v4l2-ctl -d /dev/video0 -C brightness >>/out/uvc.brightness 2>&1
  timeout 120 ffmpeg -nostdin -hide_banner -loglevel warning -f v4l2 -input_format mjpeg -video_size 640x480 \
    -framerate 15 -i /dev/video0 -frames:v 12 -c copy -y /out/uvc.mkv >/out/uvc.ffmpeg 2>&1
  echo "status $?" >>/out/uvc.ffmpeg
fi
next

# The UAC microphone: its identity, the audio class driver, the sound card it makes and its sound.
if wait_node $dev/product && wait_node /proc/asound/card0/stream0; then
  lsusb -v -d 4255:0005 >/out/uac.lsusb 2>&1
  echo "$(driver 1-1:1.0) $(driver 1-1:1.1)" >/out/uac.drivers
  cat /proc/asound/cards /proc/asound/card0/stream0 >/out/uac.cards
  # Two seconds of the microphone, as the card gives them. The camera's sound comes some 1.7 s after
  # the stream's start (the encoding started and stopped by the driver's probe ends first): ALSA
  # gives a read up after 1.1 buffers' time without a period, so the buffer is 2 s, the period 0.1 s.
  timeout 60 arecord -q --buffer-time=2000000 --period-time=100000 -D hw:0,0 -f S16_LE -r 48000 -c 1 -d 2 -t raw /out/uac.pcm >/out/uac.arecord 2>&1
  echo "status $?" >>/out/uac.arecord
fi
next

# The tuning channel, to the 3A tuning tool on python3-usb (/out/aaa_tool.py). The cable's insertion
# starts the tuning class again a moment after its first start: the tool takes the device the bus
# has once it was enumerated anew (or after 5 s).
if wait_node $dev/product; then
  first=$(cat $dev/devnum)
  for i in $(seq 50); do
    [ "$(cat $dev/devnum 2>/dev/null)" != "$first" ] && break
    sleep 0.1
  done
  wait_node $dev/product && sleep 0.5
  lsusb -v -d 4255: >/out/aaa.lsusb 2>&1
  # The reply to the capture comes before the camera has taken and written the still; nothing the
  # guest sees says when it is on the card: 5 s. Then the capture's raw picture, and last a cable
  # insertion handed to the application (it starts the tuning class again).
  /usr/bin/python3 /out/aaa_tool.py preview /out/preview.nv12 checks table /out/table.bin /out/table.back \
    settings capture wait 5 raw cable >/out/aaa.txt 2>&1
  sleep 1
fi
next

# The bitstream channel, to the file server on python3-usb (/out/bitstream_tool.py) serving /out: the
# camera copies GUEST.BIN to its card and back as BACK.BIN, two files opened and closed. The camera
# boots its recorder and checks the card before it starts the channel.
if wait_node $dev/product 1800; then
  timeout 240 /usr/bin/python3 /out/bitstream_tool.py serve /out 2 >/out/bitstream.txt 2>&1
  echo "status $?" >>/out/bitstream.txt
fi
next
