// camsim: the board runner. It creates (or reopens) a board directory, powers the board on and runs the
// camera in simulated time, as fast as possible or paced to the wall clock, with the console on this
// terminal, on a pseudo-terminal or fed from a script. A reset ends the board's run as on the chip,
// where RAM is lost and flash kept: the runner starts a fresh process on the same board directory.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "chips/audio_io.h"
#include "chips/lens_motor.h"
#include "chips/nand_chip.h"
#include "chips/nmea_gps.h"
#include "chips/ov5653.h"
#include "cpu.h"
#include "sim.h"
#include "console.h"
#include "usb_host_script.h"
#include "usb_redir.h"
#include "host_workers.h"
#include "hostio.h"
#include "hostnet.h"
#include "events.h"
#include "platform/dsp/dsp_decode.h"
#include "io.h"
#include "soc/bootrom.h"
#include "soc/gpio.h"
#include "soc/hport.h"
#include "soc/rtc.h"
#include "soc/soc.h"
#include "soc/vout.h"
#include "src/boot/fwprog/fwprog_layout.h"
#include "src/storage/fw_format.h"
#include "src/system/boot_tags.h"

namespace {

// Where the boot loader leaves things for the main program: its load address, the tag list, and the
// machine number it passes in r1.
constexpr uint32_t MAIN_LOAD_ADDR = 0xc0100000u;
constexpr uint32_t TAG_LIST_ADDR = 0xc0000100u;
constexpr uint32_t BOARD_MACHINE_NUMBER = 0x00000d0cu;
// The longest run --for takes: far beyond any test, well inside the nanosecond clock.
constexpr double MAX_RUN_SECONDS = 1e9;
// The RTC counts seconds from 1970-01-01 in 31 bits.
constexpr int64_t RTC_SECONDS_MAX = 0x7fffffff;
// Where a fresh board's firmware file waits for the programmer: inside the DSP region, which nothing
// uses before the DSP boots, below the microcode.
constexpr uint32_t FIRMWARE_STAGING = 0xc4000000u;
constexpr uint32_t FIRMWARE_STAGING_MAX = 0x3000000u;
// --boots: far beyond any run anyone waits for.
constexpr int MAX_BOOTS = 1000000;

struct options {
  std::string board = "./camsim-board";
  bool realtime = false;
  bool realtime_set = false;
  double seconds = -1;
  bool script_ends = false;   // --script-ends: with --for too, the run ends with the console script
  std::string events;
  std::string console = "tty";
  std::string cmdline;
  uint64_t seed = 1;
  bool debug_print = false;
  bool digest = false;
  int host_cpu = BOARD_HOST_CPU_AUTO;
  int dsp_threads = 0;
  int boots = 0;                          // 0 (no --boots): boot again after every reset
  uint8_t lens_motor_kind = 0;            // --lens: 0 the fixed lens
  uint8_t stabiliser = BOARD_STAB_NONE;   // --stabiliser
  uint16_t board_id = BOARD_ID_303;       // --board-id
  std::string program = "main";
  bool rtc_set = false;
  uint32_t rtc_seconds = 0;
  bool direct = false;                      // enter the main program directly, the runner playing the boot loader
  bool card_boot = false;                   // the straps boot the chip from the card in the socket
  std::string firmware = CAMSIM_FIRMWARE;   // direct entry: a fresh board's NAND programmed from it; "none": blank
  bool firmware_set = false;
  std::string package = CAMSIM_PACKAGE;   // from power-on: a blank NAND programmed by the flash programmer
  bool package_set = false;
  bool loader_prompt = false;   // Enter typed at each power-on: the boot loader stops at its prompt
  std::string screenshot_dir;   // "" = the current directory
  std::string mic = "silence";
  std::string gps;     // the GPS receiver's route: NMEA text or a GPX track
  std::string hport;   // the host port's source: a WAV file, or none
  std::string speaker;
  bool speaker_timeline = false;
  std::string picture_log;         // each picture the DSP's movie decoder shows
  std::string sensor_log;          // each frame start of the image sensor
  std::string net;                 // "tap:NAME": the Ethernet controller on that TAP device
  std::vector<int> watch_gpio;     // pins whose level changes are printed
  std::string usb_host;            // a script for the USB host on the cable's far end
  std::string usb_redir;           // a usbredir socket whose peer is the host on the cable's far end
  bool usb_redir_refuse = false;   // its control requests are all refused
};

// "YYYY-MM-DD[Thh:mm[:ss]]" (a space for the T, a trailing Z allowed) or "host", the host's local time,
// as seconds from 1970-01-01 on the camera's calendar. False for anything else or outside the RTC.
bool parse_rtc(const std::string& v, uint32_t* out) {
  int64_t seconds;
  if (v == "host") {
    time_t now = time(nullptr);
    tm local{};
    if (!localtime_r(&now, &local)) return false;
    seconds = static_cast<int64_t>(timegm(&local));
  } else {
    int y, mo, d, h = 0, mi = 0, s = 0, used = 0;
    char sep;
    const char* p = v.c_str();
    if (sscanf(p, "%4d-%2d-%2d%n", &y, &mo, &d, &used) != 3) return false;
    p += used;
    if (*p == 'T' || *p == ' ') {
      sep = *p++;
      (void)sep;
      used = 0;
      if (sscanf(p, "%2d:%2d%n", &h, &mi, &used) != 2) return false;
      p += used;
      if (*p == ':') {
        used = 0;
        if (sscanf(p + 1, "%2d%n", &s, &used) != 1) return false;
        p += 1 + used;
      }
    }
    if (*p == 'Z') p++;
    if (*p) return false;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59 || h < 0 || mi < 0 || s < 0) return false;
    tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    seconds = static_cast<int64_t>(timegm(&t));
    // timegm folds 31 February into March: the day must be the one asked for.
    if (t.tm_mday != d || t.tm_mon != mo - 1) return false;
  }
  if (seconds < 0 || seconds > RTC_SECONDS_MAX) return false;
  *out = static_cast<uint32_t>(seconds);
  return true;
}

// A whole unsigned number in 'base' (0: decimal, or hex after 0x) up to max: no sign, no space, nothing
// after it.
bool parse_unsigned(const std::string& v, int base, uint64_t max, uint64_t* out) {
  if (v.empty() || !isdigit(static_cast<unsigned char>(v[0]))) return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long n = strtoull(v.c_str(), &end, base);
  if (*end || errno == ERANGE || n > max) return false;
  *out = n;
  return true;
}

// Whether this process may run on host processor 'cpu'; 'allowed' gets those it may run on ("0-12").
bool host_cpu_allowed(int cpu, std::string* allowed) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return true;   // nothing known: the board decides
  allowed->clear();
  for (int c = 0; c < CPU_SETSIZE; c++) {
    if (!CPU_ISSET(c, &set)) continue;
    int last = c;
    while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) last++;
    *allowed += (allowed->empty() ? "" : ",") + std::to_string(c) + (last > c ? "-" + std::to_string(last) : "");
    c = last;
  }
  return cpu < CPU_SETSIZE && CPU_ISSET(cpu, &set);
}

// Tries to write in a directory: permission bits do not tell (root writes anyway, a read-only mount
// refuses everyone).
bool dir_writable(const std::string& dir, std::string* why) {
  std::string probe = dir + "/.camsim-write-check";
  int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    *why = std::string("cannot write there (") + strerror(errno) + ")";
    return false;
  }
  close(fd);
  unlink(probe.c_str());
  return true;
}

// A firmware package starts with the flash programmer's image: its program stub, then the offset of
// the package's index inside the file.
bool is_package(const std::string& path, std::string* why) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) {
    *why = strerror(errno);
    return false;
  }
  uint8_t head[boot::FWPROG_HEADER_SIZE] = {};
  size_t got = fread(head, 1, sizeof head, f);
  fseek(f, 0, SEEK_END);
  long size = ftell(f);
  fclose(f);
  program_stub stub;
  memcpy(&stub, head, sizeof stub);
  uint32_t index = uint32_t(head[boot::FWPROG_OFF_INDEX]) | uint32_t(head[boot::FWPROG_OFF_INDEX + 1]) << 8 |
                   uint32_t(head[boot::FWPROG_OFF_INDEX + 2]) << 16 | uint32_t(head[boot::FWPROG_OFF_INDEX + 3]) << 24;
  if (got < sizeof head || !program_stub_valid(&stub) || !board_find_program(stub.name) || index < sizeof head ||
      index >= static_cast<uint64_t>(size)) {
    *why = "not a firmware package (it does not start with a flash programmer's image; \"fwpkg package\" makes one)";
    return false;
  }
  return true;
}

// What no single option shows: options that need another, and files and directories given by name.
bool check_together(const options& o) {
  if (o.firmware_set && !o.direct) {
    fprintf(stderr,
            "camsim: --firmware is for --direct runs; from power-on a blank NAND is programmed from --package\n");
    return false;
  }
  if (o.loader_prompt && o.direct) {
    fprintf(stderr, "camsim: --loader-prompt stops the boot loader, which a --direct run does not start\n");
    return false;
  }
  std::string why;
  if (!o.screenshot_dir.empty()) {
    struct stat st;
    if (stat(o.screenshot_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      fprintf(stderr, "camsim: --screenshot-dir %s: no such directory\n", o.screenshot_dir.c_str());
      return false;
    }
    if (!dir_writable(o.screenshot_dir, &why)) {
      fprintf(stderr, "camsim: --screenshot-dir %s: %s\n", o.screenshot_dir.c_str(), why.c_str());
      return false;
    }
  }
  if (o.package_set && o.package != "none" && !is_package(o.package, &why)) {
    fprintf(stderr, "camsim: --package %s: %s\n", o.package.c_str(), why.c_str());
    return false;
  }
  return true;
}

void usage(FILE* f) {
  std::string nand_kinds;
  for (int i = 0; const nand_chip_kind* k = nand_chip_kind_at(i); i++)
    nand_kinds += std::string(i ? " " : "") + k->name;
  fprintf(f,
          "usage: camsim [options]\n"
          "Boots the camera's firmware on the simulated board.\n"
          "\n"
          "  --board DIR        board directory: NAND, card image, RTC, configuration (default ./camsim-board;\n"
          "                     created when missing). DIR/sdcard.img, a raw disk image (for one, made by\n"
          "                     mkfs.fat, in an MBR partition or not), is in the card socket from power-on\n"
          "                     and is the camera's drive d:. DIR/nand.cfg names the NAND chip fitted\n"
          "                     (\"chip = NAME\"; the default is the first of\n"
          "                     %s)\n"
          "                     and the factory-bad blocks a new NAND gets (\"factory_bad = 12 300\");\n"
          "                     DIR/nand.main and DIR/nand.spare hold its pages\n"
          "  --realtime         pace the simulated clock to the wall clock (the default with the console\n"
          "                     on a pseudo-terminal, or on this terminal or standard input when no --for\n"
          "                     is given)\n"
          "  --fast             run as fast as possible (the default otherwise)\n"
          "  --for SECONDS      stop cleanly after SECONDS of simulated time, counted across the boots\n"
          "                     after resets\n"
          "  --script-ends      with --for, also stop at the prompt after the console script's last line\n"
          "                     (--for then bounds a run whose script never ends)\n"
          "  --rtc TIME|host    set the RTC's battery-backed clock before power-on: YYYY-MM-DDThh:mm:ss\n"
          "                     (1970-01-01 to 2038-01-19), or host for this computer's local time; a\n"
          "                     new board's RTC otherwise starts at its reset value\n"
          "  --events FILE      timed event script: one \"<seconds> <verb> <arguments>\" a line; after a\n"
          "                     line \"after TEXT\" the seconds count from the first debug print or console\n"
          "                     line holding TEXT\n"
          "  --console WHERE    tty (this terminal; standard input that is no terminal, a pipe or a file,\n"
          "                     is typed as a script), pty (a pseudo-terminal whose name is printed), or\n"
          "                     a script FILE. A script's lines are typed one at each of the camera's\n"
          "                     prompts, and go on after a reset with the next line; without --for (or\n"
          "                     with --script-ends) the run ends at the prompt after the last line\n"
          "  --loader-prompt    type Enter at each power-on, so that the boot loader stops at its\n"
          "                     quvoot> prompt (a script's first line is typed there)\n"
          "  --direct           enter the main program directly instead of booting from power-on through\n"
          "                     the bootstrap and the boot loader: the runner puts the DSP image and the\n"
          "                     boot tag list in place itself\n"
          "  --cmdline TEXT     boot command line handed to the main program (key=value ...); implies\n"
          "                     --direct (from power-on the line is the partition table's)\n"
          "  --seed N           seed of the board's randomness (default 1)\n"
          "  --debug-print      show the firmware's debug prints on stderr with their simulated time\n"
          "  --digest           print the run's trace digest at the end\n"
          "  --host-cpu N|auto|any  the host processor the board's threads run on (one runs at a time):\n"
          "                     auto (the default) takes one that no other board holds, so that boards run\n"
          "                     side by side spread (by process id when all are held); any leaves them where\n"
          "                     the host puts them\n"
          "  --dsp-threads N    host threads (1-16) the DSP model's picture pass and encoder may run on at\n"
          "                     once, on as many processors from the board's on (default: up to 4); the\n"
          "                     run, its digest and every file are the same whatever N is\n"
          "  --boots N          boot at most N times, N from 1 (a reset or watchdog boots again; default:\n"
          "                     always)\n"
          "  --program NAME     with --direct: the program entered (default main); implies --direct\n"
          "  --lens fixed|motor[:KIND]  the lens: the fixed lens (the default), or the motorised lens module\n"
          "                     (focus and zoom motors; its kind 8 unless KIND, 5-127, says another), whose\n"
          "                     sharpness follows its focus against the scene's distance (\"scene distance\")\n"
          "  --stabiliser none|dis|eis  the image stabiliser the board is configured for: none (the camera\n"
          "                     as built), digital stabilisation on the DSP's motion estimate (no gyro), or\n"
          "                     gyro stabilisation (a two-axis gyro on ADC channels 1 and 2 that turns with\n"
          "                     the scene's shake and pan)\n"
          "  --board-id 0x302|0x303|none  the board variant its straps give the firmware (default 0x303,\n"
          "                     the camera as built; none: the variant straps open)\n"
          "  --boot nand|card   what the chip's boot straps select: the NAND (the default), or the card in\n"
          "                     the socket (DIR/sdcard.img), whose sector 1 names the boot loader to start;\n"
          "                     \"fwpkg card\" makes such a card (the build's is fw/card.img). A card boot\n"
          "                     leaves the NAND as it is: the flash programmer does not run\n"
          "  --package FILE     the firmware package the flash programmer writes into a blank NAND before\n"
          "                     the first power-on, as a factory would load it (default: the build's\n"
          "                     fwprog.bin; \"none\" leaves the NAND blank)\n"
          "  --firmware FILE    with --direct: the firmware file a new board's NAND is programmed from by\n"
          "                     the main program (default: the build's; \"none\" leaves the NAND blank)\n"
          "  --screenshot-dir DIR  where the event verb \"screenshot lcd|tv NAME\" writes NAME.png: what\n"
          "                     the LCD panel or the TV output shows (default the current directory)\n"
          "  --gps FILE         the GPS receiver on the console UART's receive line sends this route at\n"
          "                     9600 baud, an epoch a second: NMEA text, or a GPX track (through gpsbabel);\n"
          "                     typed console lines go between its sentences, whole; a port at another\n"
          "                     rate than 9600 receives the sentences garbled\n"
          "  --mic FILE|tone:HZ|silence  what the microphone hears: a 16-bit PCM WAV file, a sine of HZ\n"
          "                     or nothing (default); digital:FILE gives a WAV's words unchanged (S/PDIF)\n"
          "  --hport FILE       an S/PDIF source on the host port: a 16-bit PCM WAV whose words the port\n"
          "                     receives unchanged, a pair per sample period of the file's rate\n"
          "  --speaker FILE     write what the speaker and line output play to FILE (16-bit stereo WAV)\n"
          "  --speaker-timeline with --speaker: the file starts at power-on, silence wherever nothing\n"
          "                     plays (a sound's place in it is its simulated time)\n"
          "  --picture-log FILE a line for each picture the DSP's movie decoder shows: its simulated\n"
          "                     time in seconds, its stamp (90 kHz) and a 64-bit FNV-1a hash of its Y, Cb\n"
          "                     and Cr planes (rows at their own widths, as a raw yuv420p frame holds them)\n"
          "  --sensor-log FILE  a line for each frame start of the image sensor: its simulated time in\n"
          "                     seconds, its number, the exposure in force (whole lines), the line's\n"
          "                     time in seconds and the analog gain (what the frame is exposed with)\n"
          "  --watch-gpio LINES print each level change of the GPIO lines named (0-95, comma-separated)\n"
          "                     with its simulated time: \"camsim: gpio 13 1 at 12.034000 s\"\n"
          "  --net tap:NAME     connect the Ethernet controller to the TAP device NAME (created when it does\n"
          "                     not exist; needs /dev/net/tun and the right to use it); give the TAP its\n"
          "                     address with ip(8), run the board with --realtime for Linux peers (a TAP made\n"
          "                     with \"ip tuntap add\" keeps its address across the board's resets)\n"
          "  --usb-host FILE    a USB host on the cable's far end works through the script FILE (its steps:\n"
          "                     tools/camsim/usb_host_script.h), printing what it found as \"usb-host: ...\";\n"
          "                     the cable itself goes in by the event verb usb_plug\n"
          "  --usb-redir SOCKET the host on the cable's far end is the usbredir peer at the Unix socket\n"
          "                     SOCKET (qemu's usb-redir device with a chardev server there): the device goes\n"
          "                     to it once enumerated, \"usb-redir: ...\" says what happened; the board\n"
          "                     keeps to the wall clock, as the peer does (not --realtime: the server paces it)\n"
          "  --usb-redir-refuse every control request of the usbredir peer is refused (a stall): a camera\n"
          "                     its host cannot enumerate, for tests of what the host does then\n"
          "  --help             this text\n"
          "\n"
          "Event verbs:\n%s"
          "\n"
          "Exit status: 0 after a clean stop (--for, a script's end, the stop verb) or power-off, 2 when\n"
          "the CPU halted, 3 when a reset found no boots left, 1 for bad arguments or a board directory in\n"
          "use by another runner (DIR/camsim.lock), 128+N after signal N (130 SIGINT, 131 SIGQUIT, 143\n"
          "SIGTERM, 129 SIGHUP), once the board's state (the RTC) is saved; a second signal ends at once.\n",
          nand_kinds.c_str(), board_verbs_usage().c_str());
}

bool parse(int argc, char** argv, options* o) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) {
        fprintf(stderr, "camsim: %s needs a value\n", a.c_str());
        return false;
      }
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--help" || a == "-h") {
      soc_register_verbs();
      usage(stdout);
      exit(0);
    } else if (a == "--board") {
      if (!value(&o->board)) return false;
    } else if (a == "--realtime") {
      o->realtime = o->realtime_set = true;
    } else if (a == "--fast") {
      o->realtime = false;
      o->realtime_set = true;
    } else if (a == "--for") {
      if (!value(&v)) return false;
      char* end = nullptr;
      o->seconds = strtod(v.c_str(), &end);
      if (end == v.c_str() || *end || !std::isfinite(o->seconds) || o->seconds < 0 || o->seconds > MAX_RUN_SECONDS) {
        fprintf(stderr, "camsim: --for takes seconds from 0 to %.0f, not \"%s\"\n", MAX_RUN_SECONDS, v.c_str());
        return false;
      }
    } else if (a == "--script-ends") {
      o->script_ends = true;
    } else if (a == "--rtc") {
      if (!value(&v)) return false;
      if (!parse_rtc(v, &o->rtc_seconds)) {
        fprintf(stderr, "camsim: --rtc takes YYYY-MM-DDThh:mm:ss from 1970-01-01 to 2038-01-19, or host, not \"%s\"\n",
                v.c_str());
        return false;
      }
      o->rtc_set = true;
    } else if (a == "--events") {
      if (!value(&o->events)) return false;
    } else if (a == "--console") {
      if (!value(&o->console)) return false;
    } else if (a == "--direct") {
      o->direct = true;
    } else if (a == "--cmdline") {
      if (!value(&o->cmdline)) return false;
      o->direct = true;
    } else if (a == "--seed") {
      if (!value(&v)) return false;
      if (!parse_unsigned(v, 0, UINT64_MAX, &o->seed)) {
        fprintf(stderr, "camsim: --seed takes a number (decimal, or hex after 0x), not \"%s\"\n", v.c_str());
        return false;
      }
    } else if (a == "--debug-print") {
      o->debug_print = true;
    } else if (a == "--digest") {
      o->digest = true;
    } else if (a == "--host-cpu") {
      if (!value(&v)) return false;
      char* end = nullptr;
      long n = strtol(v.c_str(), &end, 10);
      if (v == "auto") {
        o->host_cpu = BOARD_HOST_CPU_AUTO;
      } else if (v == "any") {
        o->host_cpu = BOARD_HOST_CPU_ANY;
      } else if (!v.empty() && *end == 0 && n >= 0 && n < 4096) {
        o->host_cpu = static_cast<int>(n);
        std::string allowed;
        if (!host_cpu_allowed(o->host_cpu, &allowed)) {
          fprintf(stderr, "camsim: --host-cpu %s: this process may run only on processor%s %s\n", v.c_str(),
                  allowed.find_first_of(",-") == std::string::npos ? "" : "s", allowed.c_str());
          return false;
        }
      } else {
        fprintf(stderr, "camsim: --host-cpu takes a processor number, auto or any, not \"%s\"\n", v.c_str());
        return false;
      }
    } else if (a == "--dsp-threads") {
      if (!value(&v)) return false;
      uint64_t n;
      if (!parse_unsigned(v, 10, HOST_WORKERS_MAX, &n) || n == 0) {
        fprintf(stderr, "camsim: --dsp-threads takes a number of threads from 1 to %d, not \"%s\"\n", HOST_WORKERS_MAX,
                v.c_str());
        return false;
      }
      o->dsp_threads = static_cast<int>(n);
    } else if (a == "--boots") {
      if (!value(&v)) return false;
      uint64_t n;
      if (!parse_unsigned(v, 10, MAX_BOOTS, &n) || n == 0) {
        fprintf(stderr, "camsim: --boots takes a number of boots from 1 to %d, not \"%s\"\n", MAX_BOOTS, v.c_str());
        return false;
      }
      o->boots = static_cast<int>(n);
    } else if (a == "--program") {
      if (!value(&o->program)) return false;
      o->direct = true;
    } else if (a == "--package") {
      if (!value(&o->package)) return false;
      o->package_set = true;
    } else if (a == "--loader-prompt") {
      o->loader_prompt = true;
    } else if (a == "--lens") {
      if (!value(&v)) return false;
      uint64_t kind = LENS_MOTOR_DEFAULT_KIND;
      const bool motor =
          v == "motor" || (v.rfind("motor:", 0) == 0 && parse_unsigned(v.substr(6), 10, 127, &kind) && kind >= 5);
      if (v != "fixed" && !motor) {
        fprintf(stderr, "camsim: --lens takes fixed, motor or motor:KIND (a lens kind, 5-127), not \"%s\"\n",
                v.c_str());
        return false;
      }
      o->lens_motor_kind = motor ? static_cast<uint8_t>(kind) : 0;
    } else if (a == "--stabiliser") {
      if (!value(&v)) return false;
      if (v != "none" && v != "dis" && v != "eis") {
        fprintf(stderr, "camsim: --stabiliser takes none, dis or eis, not \"%s\"\n", v.c_str());
        return false;
      }
      o->stabiliser = v == "dis" ? BOARD_STAB_DIS : v == "eis" ? BOARD_STAB_EIS : BOARD_STAB_NONE;
    } else if (a == "--board-id") {
      if (!value(&v)) return false;
      if (v != "0x302" && v != "0x303" && v != "none") {
        fprintf(stderr, "camsim: --board-id takes 0x302, 0x303 or none, not \"%s\"\n", v.c_str());
        return false;
      }
      o->board_id = v == "0x302" ? BOARD_ID_302 : v == "0x303" ? BOARD_ID_303 : BOARD_ID_NONE;
    } else if (a == "--boot") {
      if (!value(&v)) return false;
      if (v != "nand" && v != "card") {
        fprintf(stderr, "camsim: --boot takes nand or card, not \"%s\"\n", v.c_str());
        return false;
      }
      o->card_boot = v == "card";
    } else if (a == "--firmware") {
      if (!value(&o->firmware)) return false;
      o->firmware_set = true;
    } else if (a == "--screenshot-dir") {
      if (!value(&o->screenshot_dir)) return false;
    } else if (a == "--gps") {
      if (!value(&o->gps)) return false;
    } else if (a == "--mic") {
      if (!value(&o->mic)) return false;
    } else if (a == "--hport") {
      if (!value(&o->hport)) return false;
    } else if (a == "--speaker") {
      if (!value(&o->speaker)) return false;
    } else if (a == "--speaker-timeline") {
      o->speaker_timeline = true;
    } else if (a == "--picture-log") {
      if (!value(&o->picture_log)) return false;
    } else if (a == "--sensor-log") {
      if (!value(&o->sensor_log)) return false;
    } else if (a == "--watch-gpio") {
      if (!value(&v)) return false;
      size_t at = 0;
      while (at <= v.size()) {
        size_t comma = v.find(',', at);
        std::string one = v.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        char* end = nullptr;
        long pin = strtol(one.c_str(), &end, 10);
        if (one.empty() || *end || pin < 0 || pin > 95) {
          fprintf(stderr, "camsim: --watch-gpio takes lines 0-95 separated by commas, not \"%s\"\n", v.c_str());
          return false;
        }
        o->watch_gpio.push_back(static_cast<int>(pin));
        if (comma == std::string::npos) break;
        at = comma + 1;
      }
    } else if (a == "--usb-host") {
      if (!value(&o->usb_host)) return false;
    } else if (a == "--usb-redir") {
      if (!value(&o->usb_redir)) return false;
      // The server paces the board itself.
      o->realtime = false, o->realtime_set = true;
    } else if (a == "--usb-redir-refuse") {
      o->usb_redir_refuse = true;
    } else if (a == "--net") {
      if (!value(&o->net)) return false;
      if (o->net.rfind("tap:", 0) != 0 || o->net.size() <= 4) {
        fprintf(stderr, "camsim: --net takes tap:NAME\n");
        return false;
      }
    } else {
      fprintf(stderr, "camsim: unknown option \"%s\" (camsim --help lists them)\n", a.c_str());
      return false;
    }
  }
  // Someone (or a real peer) is at a pseudo-terminal, as at this terminal, and whatever feeds standard
  // input feeds it on the wall clock: their clock is the wall's (the camera would otherwise live through
  // minutes, and power itself off, between two lines of a slow pipe).
  if (!o->realtime_set) o->realtime = o->console == "pty" || (o->console == "tty" && o->seconds < 0);
  return check_together(*o);
}

// The board keeps its NAND, card and RTC there: a directory the runner can write in, or none.
bool make_board_dir(const std::string& dir, std::string* why) {
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      *why = "it is not a directory";
      return false;
    }
  } else if (mkdir(dir.c_str(), 0755) != 0) {
    *why = strerror(errno);
    return false;
  } else {
    fprintf(stderr, "camsim: created board directory %s\n", dir.c_str());
  }
  return dir_writable(dir, why);
}

bool read_file(const std::string& path, std::vector<uint8_t>* out) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
  bool ok = !ferror(f);
  fclose(f);
  return ok;
}

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The boot loader's part until the boot chain runs from NAND: the DSP image at its load address (the
// images of the firmware file are the ones its flash holds), and on a fresh board the whole firmware
// file in DRAM for the main program's programmer, named on the command line.
void place_firmware(const options& o, bool fresh, std::string* cmdline) {
  if (o.firmware == "none") return;
  std::vector<uint8_t> fw;
  if (!read_file(o.firmware, &fw) || fw.size() < fwfmt::FILE_HDR_SIZE) {
    if (fresh) fprintf(stderr, "camsim: no firmware file %s: the NAND stays blank\n", o.firmware.c_str());
    return;
  }
  int dsp = fwfmt::slot_of_part(fwfmt::DSP);
  uint32_t begin = le32(&fw[8 * dsp]), end = le32(&fw[8 * dsp + 4]);
  if (begin + fwfmt::IMG_HDR_SIZE < end && end <= fw.size()) {
    uint32_t addr = le32(&fw[begin + fwfmt::IMG_OFF_MEM_ADDR]);
    uint32_t len = end - begin - fwfmt::IMG_HDR_SIZE;
    if (addr >= DRAM_BASE && addr - DRAM_BASE + uint64_t(len) <= DRAM_SIZE)
      memcpy(dram_ptr(addr), &fw[begin + fwfmt::IMG_HDR_SIZE], len);
  }
  if (!fresh) return;
  if (fw.size() > FIRMWARE_STAGING_MAX) {
    // Said, not skipped in silence: a board left blank by a file that outgrew its place is no fault of the camera.
    fprintf(
        stderr,
        "camsim: the firmware file %s (%zu bytes) is larger than its place in memory (%u bytes): the NAND stays blank\n",
        o.firmware.c_str(), fw.size(), FIRMWARE_STAGING_MAX);
    return;
  }
  memcpy(dram_ptr(FIRMWARE_STAGING), fw.data(), fw.size());
  char key[64];
  snprintf(key, sizeof key, "fwprog_mem=0x%08x:%zu", FIRMWARE_STAGING, fw.size());
  *cmdline = cmdline->empty() ? std::string(key) : *cmdline + " " + key;
}

// A NAND whose first page is erased gives the boot ROM nothing to start.
bool nand_blank() {
  const nand_chip_kind* k = nand_chip_kind_now();
  if (!k) return true;
  std::vector<uint8_t> main(k->page_size), spare(k->spare_size);
  if (!nand_chip_peek(0, main.data(), spare.data())) return true;
  for (uint8_t b : main)
    if (b != 0xff) return false;
  return true;
}

// The factory's step before the first power-on: the package in DRAM at the programmer's address and
// the programmer started at its first byte, as a JTAG host would, until it stops at its breakpoint.
// The result record it leaves tells how it went. True when the programmer ran to its end.
bool run_flash_programmer(const std::string& package) {
  std::vector<uint8_t> pkg;
  if (!read_file(package, &pkg) || pkg.empty()) {
    fprintf(stderr, "camsim: no firmware package %s: the NAND stays blank\n", package.c_str());
    return false;
  }
  if (pkg.size() > DRAM_BASE + uint64_t{DRAM_SIZE} - boot::FWPROG_LOAD_ADDR) {
    fprintf(stderr, "camsim: the firmware package %s does not fit in DRAM\n", package.c_str());
    return false;
  }
  memcpy(dram_ptr(boot::FWPROG_LOAD_ADDR), pkg.data(), pkg.size());
  board_power_on_at(boot::FWPROG_LOAD_ADDR, 0, 0, 0);
  constexpr sim_time_t PROGRAMMER_TIME_MAX = 600 * SIM_S;
  board_stop_cause cause = board_run_until(sim_now() + PROGRAMMER_TIME_MAX);
  const uint8_t* rec = static_cast<const uint8_t*>(dram_ptr(boot::FWPROG_RESULT_ADDR));
  bool done = cause == BOARD_STOP_HALTED && le32(rec + 32) == boot::FWPROG_RESULT_MAGIC;
  int failed = 0;
  for (int i = 0; i < 8; i++) failed += (le32(rec + 4 * i) >> 24) != 0;
  fprintf(stderr, "camsim: flash programmer %s after %.6f s%s\n", done ? "finished" : "did not finish", sim_now() / 1e9,
          done && failed ? ", with failed images" : "");
  return done;
}

void restore_terminal() { console_close(); }

// The signals that end the runner: Ctrl-C where the console is no terminal (or Ctrl-C of the shell
// that started it in the background), Ctrl-\, kill's default and a closed terminal. They are blocked in
// every thread and taken by one watcher, which ends the run at the board's next instruction boundary:
// the models then write their state back (the RTC's battery-backed clock; the card image and the NAND
// are written as the board goes), and the runner exits with 128 + the signal's number. A second signal
// ends the runner at once.
struct stop_signal {
  int sig;
  const char* name;
};
constexpr stop_signal STOP_SIGNALS[] = {
    {SIGINT, "SIGINT"}, {SIGQUIT, "SIGQUIT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};

const char* stop_signal_name(int sig) {
  for (const stop_signal& s : STOP_SIGNALS)
    if (s.sig == sig) return s.name;
  return "a signal";
}
std::atomic<int> g_stop_signal{0};

void block_stop_signals(sigset_t* set) {
  sigemptyset(set);
  for (const stop_signal& s : STOP_SIGNALS) {
    int sig = s.sig;
    struct sigaction old;
    // One ignored when the runner started (nohup, a background job's Ctrl-C) stays ignored.
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaddset(set, sig);
  }
  pthread_sigmask(SIG_BLOCK, set, nullptr);
}

void watch_stop_signals(sigset_t set) {
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    int expected = 0;
    if (g_stop_signal.compare_exchange_strong(expected, sig)) {
      hostio_request_stop();
      continue;
    }
    console_close();
    static const char msg[] = "camsim: second signal: ended at once, the board's state unsaved\n";
    ssize_t r = write(STDERR_FILENO, msg, sizeof msg - 1);
    (void)r;
    _exit(128 + sig);
  }
}

// Two runners on one board directory would both write its card and NAND, each over the other's
// allocations: the first holds an advisory lock on DIR/camsim.lock for its whole run, its boots after
// resets included (the descriptor stays open across the runner's exec, named in the environment), and
// a second is refused. The file holds the holder's process id.
constexpr const char* LOCK_FILE = "camsim.lock";
constexpr const char* ENV_LOCK_FD = "CAMSIM_LOCK_FD";

bool lock_board_dir(const std::string& dir, std::string* why) {
  std::string path = dir + "/" + LOCK_FILE;
  if (const char* held = getenv(ENV_LOCK_FD)) {
    int fd = atoi(held);
    struct stat by_fd, by_name;
    if (fstat(fd, &by_fd) == 0 && stat(path.c_str(), &by_name) == 0 && by_fd.st_ino == by_name.st_ino &&
        by_fd.st_dev == by_name.st_dev)
      return true;
  }
  int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
  if (fd < 0) {
    *why = "cannot open its lock " + path + ": " + strerror(errno);
    return false;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    char pid[32] = {};
    ssize_t n = pread(fd, pid, sizeof pid - 1, 0);
    close(fd);
    std::string holder = n > 0 ? " (process " + std::string(pid, strcspn(pid, "\n")) + ")" : "";
    *why = err == EWOULDBLOCK ? "another camsim" + holder + " runs on it and holds its lock " + path
                              : "cannot lock " + path + ": " + strerror(err);
    return false;
  }
  std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    // The lock holds without its note.
  }
  setenv(ENV_LOCK_FD, std::to_string(fd).c_str(), 1);
  return true;
}

// The simulated time of the boots before this one in this run, so that --for counts across resets.
constexpr const char* ENV_ELAPSED = "CAMSIM_ELAPSED_NS";

// Starts the runner's next process for the boot after a reset (or after the factory's programming):
// the console script, the lock and the time so far go with it.
int boot_again(char** argv, sim_time_t elapsed) {
  console_hand_over();
  console_close();
  setenv(ENV_ELAPSED, std::to_string(elapsed).c_str(), 1);
  execv("/proc/self/exe", argv);
  fprintf(stderr, "camsim: cannot boot again: %s\n", strerror(errno));
  return 3;
}

}   // namespace

int main(int argc, char** argv) {
  sigset_t stop_signals;
  block_stop_signals(&stop_signals);
  std::thread(watch_stop_signals, stop_signals).detach();
  options o;
  if (!parse(argc, argv, &o)) return 1;
  if (!board_find_program(o.program.c_str())) {
    fprintf(stderr, "camsim: no program \"%s\" is linked into this runner\n", o.program.c_str());
    return 1;
  }
  std::string why;
  if (!audio_io_set_mic(o.mic, &why) || !audio_io_set_speaker(o.speaker, &why) ||
      !hport_model_set_source(o.hport, &why) || !nmea_gps_set_source(o.gps, &why)) {
    fprintf(stderr, "camsim: %s\n", why.c_str());
    return 1;
  }
  audio_io_set_speaker_timeline(o.speaker_timeline);
  if (!dsp_decode_set_picture_log(o.picture_log.c_str())) {
    fprintf(stderr, "camsim: cannot write the picture log %s\n", o.picture_log.c_str());
    return 1;
  }
  if (!ov5653_model_set_frame_log(o.sensor_log.c_str())) {
    fprintf(stderr, "camsim: cannot write the sensor log %s\n", o.sensor_log.c_str());
    return 1;
  }
  for (int pin : o.watch_gpio) gpio_model_watch(pin);
  if (!make_board_dir(o.board, &why)) {
    fprintf(stderr, "camsim: cannot use %s as the board directory: %s\n", o.board.c_str(), why.c_str());
    return 1;
  }
  if (!lock_board_dir(o.board, &why)) {
    fprintf(stderr, "camsim: cannot use %s as the board directory: %s\n", o.board.c_str(), why.c_str());
    return 1;
  }
  const char* boot_env = getenv("CAMSIM_BOOT");
  int boot = boot_env ? atoi(boot_env) : 1;
  const char* elapsed_env = getenv(ENV_ELAPSED);
  sim_time_t elapsed = elapsed_env ? strtoull(elapsed_env, nullptr, 10) : 0;
  sim_time_t for_ns = o.seconds >= 0 ? static_cast<sim_time_t>(o.seconds * 1e9) : 0;
  if (o.seconds >= 0 && elapsed >= for_ns) {
    fprintf(stderr, "camsim: time limit after %.6f s\n", elapsed / 1e9);
    return 0;
  }

  struct stat nand_st;
  bool fresh = stat((o.board + "/nand.main").c_str(), &nand_st) != 0;
  // Before the first power-on of a board with a blank NAND, the factory runs the flash programmer (as
  // fast as the board goes: nobody waits at a console for it); the board then starts afresh.
  bool programming = !o.direct && !o.card_boot && o.package != "none" && !getenv("CAMSIM_PROGRAMMED");
  board_config cfg;
  cfg.dir = o.board;
  cfg.realtime = o.realtime && !(programming && fresh);
  cfg.seed = o.seed + static_cast<uint64_t>(boot - 1);
  cfg.debug_print = o.debug_print;
  cfg.host_cpu = o.host_cpu;
  cfg.dsp_threads = o.dsp_threads;
  cfg.boot_from_card = o.card_boot && !o.direct;
  cfg.lens_motor_kind = o.lens_motor_kind;
  cfg.stabiliser = o.stabiliser;
  cfg.board_id = o.board_id;
  board_create(cfg);
  programming = programming && nand_blank();
  // Set once, before the first power-on; the boots after a reset find the clock running on.
  if (o.rtc_set && boot == 1 && !programming) rtc_model_set_seconds(o.rtc_seconds);
  vout_set_screenshot_dir(o.screenshot_dir);
  if (!o.net.empty() && !programming) {
    std::string why_net;
    if (!hostnet_open_tap(o.net.substr(4), &why_net)) {
      fprintf(stderr, "camsim: %s\n", why_net.c_str());
      return 1;
    }
  }

  if (!o.events.empty() && !programming) {
    std::string error;
    if (!board_load_events(o.events, &error)) {
      fprintf(stderr, "camsim: %s\n", error.c_str());
      return 1;
    }
  }
  std::string error;
  console_options copt;
  copt.realtime = o.realtime;
  copt.stop_when_done = o.seconds < 0 || o.script_ends;
  if (!console_open(o.console, copt, &error)) {
    fprintf(stderr, "camsim: %s\n", error.c_str());
    return 1;
  }
  atexit(restore_terminal);

  if (programming) {
    bool done = run_flash_programmer(o.package);
    board_finish();
    if (g_stop_signal) return 128 + g_stop_signal;
    if (!done) return 2;
    setenv("CAMSIM_PROGRAMMED", "1", 1);
    return boot_again(argv, elapsed);
  }
  // Enter at power-on, while the boot loader looks for a key (before anything else is typed).
  if (o.loader_prompt) hostio_push(HOSTIO_CONSOLE, "\r", 1);
  if (o.direct) {
    // The runner plays the boot loader: the main program's image at its load address, the tag list
    // with the command line, and the registers the loader passes.
    program_stub stub;
    program_stub_make(&stub, o.program.c_str(), 1);
    memcpy(dram_ptr(MAIN_LOAD_ADDR), &stub, sizeof stub);
    std::string cmdline = o.cmdline;
    place_firmware(o, fresh, &cmdline);
    boot_tags_write(TAG_LIST_ADDR, cmdline.c_str());
    board_power_on_at(MAIN_LOAD_ADDR, 0, BOARD_MACHINE_NUMBER, TAG_LIST_ADDR);
  } else {
    board_power_on(BOOTROM_PROGRAM, 0, 0, 0);
  }

  board_stop_cause cause;
  if (!o.usb_host.empty()) {
    std::string host_error;
    if (!usb_host_script_load(o.usb_host, &host_error)) {
      fprintf(stderr, "camsim: %s\n", host_error.c_str());
      return 1;
    }
    usb_host_script_run(o.seconds >= 0 ? for_ns - elapsed : ~0ull);
  } else if (!o.usb_redir.empty()) {
    std::string redir_error;
    if (!usb_redir_serve(o.usb_redir, o.seconds >= 0 ? for_ns - elapsed : ~0ull, o.usb_redir_refuse, &redir_error)) {
      fprintf(stderr, "camsim: %s\n", redir_error.c_str());
      return 1;
    }
  }
  if (o.seconds >= 0) {
    cause = board_run_until(for_ns - elapsed);
  } else {
    do cause = board_run_for(SIM_S);
    while (cause == BOARD_STOP_TIME_LIMIT && board_stop_cause_now() == BOARD_RUNNING);
  }
  board_finish();
  console_flush();
  if (o.digest) printf("digest %016llx\n", static_cast<unsigned long long>(board_trace_digest()));
  fflush(stdout);

  // The times the runner reports count from the run's first power-on; after a reset, the boot's own too.
  char when[96];
  int at = snprintf(when, sizeof when, "%.6f s", (elapsed + sim_now()) / 1e9);
  if (boot > 1) snprintf(when + at, sizeof when - at, " (%.6f s into boot %d)", sim_now() / 1e9, boot);
  if (int sig = g_stop_signal) {
    fprintf(stderr, "camsim: stopped by %s at %s; the board's state is saved\n", stop_signal_name(sig), when);
    return 128 + sig;
  }
  if (cause == BOARD_STOP_TIME_LIMIT && cpu_halted()) {
    // The watchdog armed before the halt had not bitten yet.
    fprintf(stderr, "camsim: time limit after %s; the CPU halted (%s)\n", when, cpu_halt_reason());
    return 2;
  }
  switch (cause) {
    case BOARD_STOP_TIME_LIMIT:
    case BOARD_STOP_POWER_OFF: fprintf(stderr, "camsim: %s after %s\n", board_stop_cause_name(cause), when); return 0;
    case BOARD_STOP_HOST: fprintf(stderr, "camsim: the console's input has run: stopped at %s\n", when); return 0;
    case BOARD_STOP_IDLE:
      fprintf(stderr, "camsim: stopped at %s: nothing is scheduled and no task can run\n", when);
      return cpu_halted() ? 2 : 0;
    case BOARD_STOP_HALTED:
      fprintf(stderr,
              "camsim: stopped at %s: the CPU halted (%s) and no watchdog is armed to reset it: nothing "
              "can happen any more\n",
              when, cpu_halt_reason());
      return 2;
    case BOARD_STOP_RESET:
    case BOARD_STOP_WATCHDOG: {
      fprintf(stderr, "camsim: board reset (%s) at %s\n", board_stop_cause_name(cause), when);
      if (o.boots > 0 && boot >= o.boots) return 3;
      setenv("CAMSIM_BOOT", std::to_string(boot + 1).c_str(), 1);
      return boot_again(argv, elapsed + sim_now());
    }
    case BOARD_RUNNING: break;
  }
  return 0;
}
