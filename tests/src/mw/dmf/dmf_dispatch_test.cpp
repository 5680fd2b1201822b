// The media-file manager's dispatch by kind of media, its instance table and kind map, and the
// playlist, print-order and database modules, on a camera with a card as drive d:.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dcf_card.h"
#include "drv_harness.h"
#include "src/mw/mw_neighbours.h"
#include "src/mw/mw_util.h"

namespace {

// The calls under test run inside the lambda given to dcf_run, which copies each answer into
// locals of the test, and the expectations judge those locals once the run is over. The order of
// calls is part of the test: the first test moves from one configured kind to a full instance
// table, the second from empty registries to occupied ones. Printed lines are counted too, because
// several refusals answer the same -1 and only their message tells them apart.
TEST(DmfDispatch, KindsWithoutManagerUnconfiguredKindsAndTheInstanceTable) {
  std::string card = dcf_make_card("dispatch.img", {}, {}, "", 0);
  ASSERT_FALSE(card.empty());
  int none_cur = -1, none_create = 0, unconf = 0, bad_stype = 0, movie1 = 0, movie1_query = 0, full = 0, again = 0;
  int ids_after = 0, instances = 0, set_root = 0, impl_d = -9, impl_x = 0;
  std::string none_name, none_create_name = "x";
  std::vector<int32_t> map1, map2;
  ASSERT_TRUE(dcf_run(card, [&] {
    int32_t slot = 3;   // drive D: (the root is set once the DCF is configured)
    mw_set_active_slot(&slot);
    // Images without media manager: a name query answers the DUMMY path, a new file gets none.
    QMP_config_dmf(3, 0, nullptr);
    char16_t out[64] = {};
    none_cur = QMP_dmf_get_cur_file(0, out, 64);
    none_name = dcf_utf8(out);
    // The buffer starts as "x", so the empty name expected later proves that the refused create
    // cleared it.
    char16_t made[64] = {u'x', 0};
    none_create = dmf_create_file(0, u"JPG", made, 64, 0);
    none_create_name = dcf_utf8(made);
    // Kind 1 has had no configuration at this point, so this query must come before the call that
    // configures all kinds.
    unconf = QMP_dmf_get_cur_file(1, out, 64);
    bad_stype = QMP_config_dmf(7, 0, nullptr);
    // The optional movie implementation is accepted for movies only, and then answers nothing.
    movie1 = QMP_config_dmf(1, 0, nullptr);
    map1.assign(dmf_vrtype_map, dmf_vrtype_map + 4);
    movie1_query = QMP_config_dmf(1, 2, nullptr);
    // A refused configuration becomes 99, since its own -1 would look just like the -1 expected
    // from the file count.
    movie1_query = movie1_query == 0 ? QMP_dmf_get_file_amount(2) : 99;
    // All media on the DCF: four entries for each of the five drives fill the table.
    static dcf_root_param_t p;
    p.w[1] = reinterpret_cast<uintptr_t>(u"DCIM");
    p.w[2] = reinterpret_cast<uintptr_t>(u"MEDIA");
    p.w[3] = reinterpret_cast<uintptr_t>(u"FILE");
    full = QMP_config_dmf(0, 3, &p);
    map2.assign(dmf_vrtype_map, dmf_vrtype_map + 4);
    instances = dmf_instance_count;
    // The first call already made 4 x 5 = 20 entries, so this one finds no room: the count must
    // stay at 20 while the refusals are printed.
    again = QMP_config_dmf(0, 3, &p);
    ids_after = dmf_instance_count;
    impl_d = mw_dmf_cmd(MW_DMF_GET_IMPL, reinterpret_cast<uintptr_t>(u"D:"), 2);
    impl_x = mw_dmf_cmd(MW_DMF_GET_IMPL, reinterpret_cast<uintptr_t>(u"X:"), 2);
    set_root = dcf_activate();
  }));
  EXPECT_EQ(none_cur, 0);
  EXPECT_EQ(none_name, "A:\\DUMMY");
  EXPECT_EQ(none_create, -1) << "no name on the NAND drive for a kind without media manager";
  EXPECT_EQ(none_create_name, "");
  EXPECT_EQ(unconf, -1);
  EXPECT_EQ(drv_count_printed("QMP_dmf_get_cur_file: invalid vrtype (0x1)"), 1);
  EXPECT_EQ(bad_stype, -1);
  EXPECT_EQ(drv_count_printed("QMP_config_dmf: invalid stype (0x7)"), 1);
  EXPECT_EQ(movie1, -1);
  // Only entry 0 was configured, with 3; the 4s are kinds still without a configuration, and the
  // refused movie setup for images left entry 0 alone.
  EXPECT_EQ(map1, (std::vector<int32_t>{3, 4, 4, 4})) << "a refused configuration changes nothing";
  EXPECT_EQ(movie1_query, -1);
  EXPECT_EQ(full, 0);
  EXPECT_EQ(map2, (std::vector<int32_t>{0, 0, 0, 0}));
  EXPECT_EQ(instances, 20);
  EXPECT_EQ(again, 0) << "the configuration call answers 0 whatever its instances did";
  EXPECT_EQ(ids_after, 20);
  EXPECT_GE(drv_count_printed("Too many MW dmf instance were created."), 5);
  EXPECT_EQ(impl_d, 0);
  EXPECT_EQ(impl_x, -1);
  EXPECT_EQ(set_root, 0);
}

int g_init_calls;
// The 7 is a marker: it shows up as the registration's result, which proves that init's return
// value is passed on.
int rec_init() { return ++g_init_calls, 7; }
// Adding 100 marks the service path: argument 5 comes back as 105.
int rec_svc(uintptr_t a, uintptr_t) { return static_cast<int>(a) + 100; }
// Adding the command's low byte shows that the command itself arrives: 0xBD000011 with argument 1
// gives 0x11 + 1 = 18.
int rec_func(mw_cmd_t cmd, uintptr_t a, uintptr_t) { return static_cast<int>(cmd & 0xff) + static_cast<int>(a); }
const mw_impl_ops_t k_rec = {rec_init, {rec_svc, rec_svc, rec_svc, rec_svc}, rec_func, nullptr};
// Same contents as k_rec at another address, so a second registration offers a distinct record.
const mw_impl_ops_t k_other = {rec_init, {rec_svc, rec_svc, rec_svc, rec_svc}, rec_func, nullptr};

TEST(DmfRegistries, PlaylistPrintOrderAndDatabaseTakeOneImplementationEach) {
  std::string card = dcf_make_card("registries.img", {}, {}, "", 0);
  ASSERT_FALSE(card.empty());
  std::vector<int> r;
  int quiet_before = 0, loud_before = 0;
  ASSERT_TRUE(dcf_run(card, [&] {
    size_t lines = drv_prints().size();
    r.push_back(mw_playlist_func(0xBD000002, 1, 0));
    r.push_back(mw_playlist_func(0xBD000003, 1, 0));
    // The difference in log size catches any printed line, not just the known message.
    quiet_before = static_cast<int>(drv_prints().size() - lines);
    r.push_back(mw_playlist_func(0xBD000004, 1, 0));
    // Counted before any playlist registers, so the one line belongs to the base + 4 call.
    loud_before = drv_count_printed("No Playlist was registered.");
    r.push_back(mw_printorder_func(0xBE000007, 0, 0));
    r.push_back(mw_playlist_func(0xBD000001, reinterpret_cast<uintptr_t>(&k_rec), 0));
    r.push_back(mw_playlist_func(0xBD000001, reinterpret_cast<uintptr_t>(&k_other), 0));
    r.push_back(mw_playlist_func(0xBD000003, 5, 0));
    r.push_back(mw_playlist_func(0xBD000011, 1, 0));
    r.push_back(mw_printorder_func(0xBE000001, reinterpret_cast<uintptr_t>(&k_rec), 0));
    r.push_back(mw_printorder_func(0xBE000001, reinterpret_cast<uintptr_t>(&k_other), 0));
    // No database implementation is registered in this test, so this call shows the empty case.
    r.push_back(mw_dbos_func(0xBF000006, 0, 0));
  }));
  // In call order: three playlist calls and one print-order call with nothing registered, then 7
  // and -1 for the two playlist registrations, 105 and 18 through k_rec, 7 and -1 for print order,
  // and -1 for the database.
  EXPECT_EQ(r, (std::vector<int>{-1, -1, -1, -1, 7, -1, 105, 0x11 + 1, 7, -1, -1}));
  EXPECT_EQ(quiet_before, 0) << "base + 2 and + 3 fail silently before a playlist registers";
  EXPECT_EQ(loud_before, 1);
  EXPECT_EQ(drv_count_printed("No DPOF was registered."), 1);
  EXPECT_EQ(drv_count_printed("DPOF has been registered."), 1);
  EXPECT_GE(drv_count_printed("No DBOS was registered."), 1);
  // One run for the playlist and one for print order; both records share the counter, so a run by
  // k_other would raise it.
  EXPECT_EQ(g_init_calls, 2) << "a refused second registration does not run the record's init";
}

}   // namespace
