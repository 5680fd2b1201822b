// A key to the redrawn panel, measured twice. On the whole camera (camsim): the panel's right key
// (in the date editor, a menu page of "t gui menu" and the setup menu over the recorder)
// pressed by the event script, through the key scan, the button tasks and the message loop, to the
// editor or menu page and the screen update, stamped by the firmware's "shown" debug print: sim_ms is
// the simulated time from the key's press to it (most of it the ladder key's scan: 30 ms a scan, the
// key taken on the fourth equal one). In process, the host's time for the same redraws: an editor step
// (the date editor's minute stepped by the right key) and a menu page change (the right key on a
// page's last row, the other page bound and shown), each handed its key word, then the screen update
// that draws the change and, double-buffered, flips the OSD and copies the change into the other
// buffer (the test camera has no frame wait: that is the whole camera's). The mode menu's page change
// is timed to the next page's picture shown by the photo player. One camera a process: every
// case is measured in one run before the benchmarks report them.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/tools/camsim_runner.h"
#include "gui_fixture.h"
#include "src/gui/gobj_layer.h"
#include "src/gui/widgets/gui_classes.h"
#include "src/gui/widgets/gui_editor.h"
#include "src/mw/mw_api.h"
#include "src/mw/mw_neighbours.h"

namespace {

constexpr int STEPS = 200;
struct measured {
  std::vector<double> host_s;
};
measured g_editor[2], g_menu[2];   // single, double buffered
// The camera's key-to-screen times, simulated ms: four editor steps; three row moves then a page change.
std::vector<double> g_key_editor, g_key_rows, g_key_page;
double g_camsim_wall_s = 0;

// The right key at 8 + k / 2 s into the date editor, at 20 + k / 2 s into a menu page of 8 entries.
void run_camsim() {
  std::string dir = camsim_fresh_board("gui_widgets_bench");
  if (dir.empty()) return;
  std::ofstream(dir + "/typed.txt") << "t gui start\nt gui editor date\nsleep 10\nt gui menu 8\nsleep 12\n";
  const double at[8] = {8, 8.5, 9, 9.5, 20, 20.5, 21, 21.5};
  std::ofstream events(dir + "/events.txt");
  for (double t : at) events << t << " key 3 200\n";
  events.close();
  auto t0 = std::chrono::steady_clock::now();
  system((camsim_runner() + " --board " + dir + "/b --for 23 --debug-print --console " + dir + "/typed.txt --events " +
          dir + "/events.txt </dev/null 2>" + dir + "/prints.txt >/dev/null")
             .c_str());
  g_camsim_wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::istringstream prints(read_whole_file(dir + "/prints.txt"));
  std::string line;
  size_t k = 0;
  while (std::getline(prints, line) && k < 8) {
    double t = 0;
    if (line.find("t gui: key fffe0003 shown") == std::string::npos || sscanf(line.c_str(), "[ %lf]", &t) != 1)
      continue;
    double ms = (t - at[k]) * 1e3;
    (k < 4 ? g_key_editor : k < 7 ? g_key_rows : g_key_page).push_back(ms);
    k++;
  }
  system(("rm -rf " + dir).c_str());
}

// Camsim on the board in dir with the console typing 'typed' and the right key at each of 'at' seconds
// after the echo of 'command' (marked by the line "camsim: [T] opened"); its debug prints.
std::string run_keys_after(const std::string& dir, const std::string& typed, const std::string& command,
                           const std::vector<double>& at) {
  std::ofstream(dir + "/typed.txt") << typed;
  std::ofstream events(dir + "/events.txt");
  events << "after " << command << "\n0 echo opened\n";
  for (double t : at) events << t << " key 3 200\n";
  events.close();
  system((camsim_runner() + " --board " + dir + "/b --debug-print --console " + dir + "/typed.txt --events " + dir +
          "/events.txt </dev/null 2>" + dir + "/prints.txt >/dev/null")
             .c_str());
  std::string prints = read_whole_file(dir + "/prints.txt");
  system(("rm -rf " + dir).c_str());
  return prints;
}
bool opened_line(const std::string& line, double* opened) {
  double t = 0;
  if (line.find("] opened") == std::string::npos || sscanf(line.c_str(), "camsim: [%lf]", &t) != 1) return false;
  *opened = t;
  return true;
}

// The setup menu (the desktop over the recorder, "t gui setup"): the right key 1, 1.5, 2 and 2.5 s after
// the command's echo, three row moves then the next menu page, to the desktop's "shown" print.
std::vector<double> g_key_setup_rows, g_key_setup_page;
void run_camsim_setup() {
  std::string dir = camsim_fresh_board("gui_widgets_bench_setup");
  if (dir.empty()) return;
  const std::vector<double> at = {1, 1.5, 2, 2.5};
  std::istringstream prints(run_keys_after(dir, "t gui start\nsleep 4\nt gui setup\nsleep 4\n", "t gui setup", at));
  std::string line;
  double opened = -1;
  size_t k = 0;
  while (std::getline(prints, line) && k < at.size()) {
    double t = 0;
    if (opened_line(line, &opened) || opened < 0 || line.find("desktop: key fffe0003 shown") == std::string::npos ||
        sscanf(line.c_str(), "[ %lf]", &t) != 1)
      continue;
    (k < 3 ? g_key_setup_rows : g_key_setup_page).push_back((t - opened - at[k]) * 1e3);
    k++;
  }
}

// The mode menu ("t gui mode 0" in place of the recorder, once it has reached its preview: before it the
// recorder keeps its place): the right key 1, 2 and 3 s after the command's echo, each to the next
// page's picture shown by the photo player (the page's "shown" print when the player's word comes).
std::vector<double> g_key_mode_page;
void run_camsim_mode() {
  std::string dir = camsim_fresh_board("gui_widgets_bench_mode");
  // No card: with one the recorder starts recording and keeps its place.
  if (dir.empty() || system(("rm " + dir + "/b/sdcard.img").c_str()) != 0) return;
  const std::vector<double> at = {1, 2, 3};
  std::istringstream prints(run_keys_after(dir, "t app wait 16 ready\nt gui mode 0\nsleep 5\n", "t gui mode 0", at));
  std::string line;
  double opened = -1, t = 0;
  int page = -1;
  size_t k = 0;
  while (std::getline(prints, line) && k < at.size()) {
    // Page k + 1's picture after the key: the first shown print is page 0's own.
    if (opened_line(line, &opened) || opened < 0 ||
        sscanf(line.c_str(), "[ %lf] mode menu: page %d shown", &t, &page) != 2 || page != int(k) + 1)
      continue;
    g_key_mode_page.push_back((t - opened - at[k]) * 1e3);
    k++;
  }
}

int english() { return 0; }
int load(void* value, uint32_t, uint32_t) {
  *static_cast<gui_date_value*>(value) = {0, 20, 10, 31, 0, 2013};
  return 0;
}

// key() hands the key word, reset() (untimed) sets the next step up.
void measure(measured* m, const std::function<void()>& key, const std::function<void()>& reset) {
  for (int k = 0; k < STEPS; k++) {
    auto t0 = std::chrono::steady_clock::now();
    key();
    QMP_gobj_reset_layout();
    m->host_s.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    reset();
  }
}

void run_all() {
  gui_start_graphics(1);
  static const gui_editor_styles styles{{{440, 10, 124, 300, 36, 0, 0, 0x0102, 0, 0}}, english};
  static gui_editor e;
  static gui_binding b{0, 0, load, nullptr};
  static const gui_choice yes_no[2] = {{1, 41}, {0, 42}};
  static gui_value_desc values[8];
  static gui_menu_entry entries[8];
  const uint32_t captions[8] = {388, 389, 390, 391, 497, 498, 47, 40};
  for (int k = 0; k < 8; k++) {
    values[k] = {GUI_VALUE_LIST, GUI_VALUE_HANDLER, 0, 1, yes_no, 2, nullptr, 0};
    entries[k] = {captions[k], 1, 0, &values[k], 0};
  }
  static gui_menu_page_desc desc = gui_menu_page_layout;
  desc.count = 8;
  static gui_menu_page p;
  for (int buffered = 0; buffered < 2; buffered++) {
    mw_graphics_func(0xB500001D, uintptr_t(buffered), 0);
    if (gui_date_editor_init(&e, 0, &styles) != 0) return;
    e.bind(&e, &b);
    e.hdr.open(&e.hdr, 1);
    for (int k = 0; k < 4; k++) e.hdr.handle_event(&e.hdr, GUI_KEY_OK);   // to the minute
    QMP_gobj_reset_layout();
    measure(
        &g_editor[buffered], [] { e.hdr.handle_event(&e.hdr, GUI_KEY_RIGHT); }, [] {});
    e.hdr.close(&e.hdr, 0);
    if (gui_menu_page_create(&p, &desc, entries) != 0) return;
    // The last row of one page, then the right key: the other page, back and forth.
    p.show_at(&p, 3);
    QMP_gobj_reset_layout();
    measure(
        &g_menu[buffered], [] { p.hdr.on_key(&p.hdr, GUI_KEY_WORD + GUI_KEY_ID_RIGHT, 0, 0); },
        [] {
          p.show_at(&p, p.cursor == 4 ? 7 : 3);
          QMP_gobj_reset_layout();
        });
    p.hdr.hide(&p.hdr);
    QMP_gobj_reset_layout();
  }
}

void report(benchmark::State& state, const measured& m) {
  if (m.host_s.empty()) return state.SkipWithError("not measured (the camera run failed)");
  size_t k = 0;
  for (auto _ : state) state.SetIterationTime(m.host_s[k++ % m.host_s.size()]);
}
double mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0 : s / double(v.size());
}
void BM_CamsimKeyToShown(benchmark::State& state) {
  const std::vector<double>* v[6] = {&g_key_editor,     &g_key_rows,       &g_key_page,
                                     &g_key_setup_rows, &g_key_setup_page, &g_key_mode_page};
  const std::vector<double>& m = *v[state.range(0)];
  if (m.empty()) return state.SkipWithError("no \"shown\" print (camsim failed)");
  for (auto _ : state) state.SetIterationTime(g_camsim_wall_s);
  state.counters["sim_ms"] = mean(m);
  state.counters["keys"] = double(m.size());
  const char* what[6] = {"editor step",     "menu row move",          "menu page change",
                         "setup menu step", "setup menu page change", "mode menu page change"};
  state.SetLabel(what[state.range(0)]);
}
BENCHMARK(BM_CamsimKeyToShown)->DenseRange(0, 5)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Argument 0: the editor step or the menu page change; argument 1: double-buffered.
void BM_Redraw(benchmark::State& state) {
  const measured* m = state.range(0) == 0 ? g_editor : g_menu;
  report(state, m[state.range(1)]);
  state.SetLabel(state.range(0) == 0 ? "editor step" : "menu page change");
}
BENCHMARK(BM_Redraw)
    ->ArgNames({"menu", "double_buffered"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Iterations(STEPS)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}   // namespace

int main(int argc, char** argv) {
  run_camsim();
  run_camsim_setup();
  run_camsim_mode();
  if (!gui_run_camera(run_all, true)) fprintf(stderr, "gui_widgets_bench: the camera run failed\n");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
