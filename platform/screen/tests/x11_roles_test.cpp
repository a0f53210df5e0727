/*
 * Tests monitor_roles on hand-built RandR layouts: each case lists monitors as an id with its
 * outputs' names and CRTCs, plus the role expected for each monitor in the same order.
 */
#include <gtest/gtest.h>

#include "quorvelin/screen/x11.h"

namespace qs = quorvelin::screen;

// Main/mirror/built-in roles from the outputs RandR gives for each monitor.
TEST(MonitorRoles, MirrorsAndBuiltInPanels) {
  using Outs = std::vector<qs::MonitorOutput>;
  struct Case {
    const char* what;
    std::vector<std::pair<uint32_t, Outs>> monitors;
    // As the cases show, a role holds the id of the first monitor sharing a CRTC (0 if none, and
    // CRTC 0 never counts) and whether any output name starts with LVDS, DSI or eDP,
    // case-sensitively.
    std::vector<qs::MonitorRole> roles;
  } cases[] = {
      {"separate CRTCs", {{10, {{"HDMI-1", 5}}}, {11, {{"DP-2", 6}}}}, {{0, false}, {0, false}}},
      {"same CRTC: the later one mirrors", {{10, {{"eDP-1", 5}}}, {11, {{"HDMI-1", 5}}}}, {{0, true}, {10, false}}},
      {"mirror of the first match only",
       {{10, {{"DP-1", 5}}}, {11, {{"DP-2", 5}}}, {12, {{"DP-3", 5}}}},
       {{0, false}, {10, false}, {10, false}}},
      {"outputs off share nothing", {{10, {{"DP-1", 0}}}, {11, {{"DP-2", 0}}}}, {{0, false}, {0, false}}},
      {"no outputs (a monitor set by hand)", {{10, {}}, {11, {}}}, {{0, false}, {0, false}}},
      {"built-in prefixes",
       {{1, {{"LVDS1", 1}}}, {2, {{"DSI-1", 2}}}, {3, {{"eDP", 3}}}, {4, {{"edp-1", 4}}}},
       {{0, true}, {0, true}, {0, true}, {0, false}}},
      {"a monitor over two outputs",
       {{10, {{"DP-1", 5}, {"eDP-1", 6}}}, {11, {{"HDMI-1", 6}}}},
       {{0, true}, {10, false}}},
  };
  for (const auto& c : cases) EXPECT_EQ(qs::monitor_roles(c.monitors), c.roles) << c.what;
}
