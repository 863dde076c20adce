/*
 * Tests the two server pickers, one for an enrolled device's nodes and one for the guest
 * catalogue, through the combo box each wraps. Fake holders supply the states and record what was
 * chosen, and a fake latency source keeps its probes open until the test answers them. Opening the
 * native picker's menu starts the probes; their results appear as the detail text of the rows.
 * Both pickers also follow the tunnel, whose routing mode and status decide which nodes can be
 * used or shown.
 */
#include "client/presentation/connection/node_pickers.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QStandardItemModel>

#include "client/presentation/tests/screen_fixture.h"
#include "testing/screens/fake_connection_holders.h"

namespace nuvrel::app {
namespace {

using view::NativeNodeSummary;

// One number ties everything together: node 3 has id "n3", name "Node 3" and probe host "h3", so a
// recorded host or id tells which row it came from.
NativeNodeSummary node(int i, QStringList modes = {"ai", "full"}) {
  return NativeNodeSummary{
      .nodeId = QStringLiteral("n%1").arg(i),
      .displayName = QStringLiteral("Node %1").arg(i),
      .configurationRevision = QStringLiteral("r1"),
      .modes = std::move(modes),
      .selectable = true,
      .latencyProbe = view::LatencyEndpoint{QStringLiteral("h%1").arg(i), 443}};
}

// Selects n1 unless told otherwise, so the first row is the current one in most tests.
view::DeviceNodesState enrolled(std::vector<NativeNodeSummary> nodes,
                                std::optional<QString> selected = QStringLiteral("n1")) {
  return view::DeviceNodesState{
      .enrollment = view::NativeDeviceEnrollment{.selectedNodeId = std::move(selected),
                                                 .nodes = std::move(nodes)}};
}

// Numbering starts at 1 while rows start at 0, so row 6 holds node 7.
std::vector<NativeNodeSummary> nodes(int count) {
  std::vector<NativeNodeSummary> list;
  for (int i = 1; i <= count; ++i) list.push_back(node(i));
  return list;
}

class NativeNodePickerTest : public test::ScreenTest {
 protected:
  // The state is pushed before the picker exists, so its first build already has the nodes.
  void place(view::DeviceNodesState state) {
    device_.push(std::move(state));
    picker_ = new NativeNodePicker(*scope_, device_, tunnel_, nullptr, latency_.measure());
    layout_->addWidget(picker_);
    show();
  }
  NodeComboBox* combo() { return picker_->comboBox(); }
  QString detail(int row) { return combo()->itemData(row, NodeComboBox::kDetailRole).toString(); }
  // The pump gives the probes started by the popup a chance to run and report before the rows are
  // read.
  void open() {
    combo()->showPopup();
    pump();
  }
  void close() {
    combo()->hidePopup();
    pump();
  }

  testing::FakeDeviceNodes device_;
  testing::FakeLatency latency_;
  NativeNodePicker* picker_ = nullptr;
};

TEST_F(NativeNodePickerTest, IsNamedNodeInEachLanguageWithTheNodeAsItsValue) {
  place(enrolled(nodes(2)));
  QAccessibleInterface* face = QAccessible::queryAccessibleInterface(combo());
  ASSERT_NE(face, nullptr);
  EXPECT_EQ(face->text(QAccessible::Name), QStringLiteral("Node"));
  // The name says what the control is and the value says which node is chosen; a screen reader
  // needs both, so they are checked apart.
  EXPECT_EQ(face->text(QAccessible::Value), QStringLiteral("Node 1"));
  const std::pair<AppLocale, QString> names[] = {
      {AppLocale::traditionalChinese, QString::fromUtf8("節點")},
      {AppLocale::simplifiedChinese, QString::fromUtf8("节点")},
      {AppLocale::english, QStringLiteral("Node")}};
  for (const auto& [locale, name] : names) {
    scope_->setLocale(locale);
    pump();
    EXPECT_EQ(combo()->accessibleName(), name);
  }

  // Another node chosen is spoken with the label.
  const int before = announcer_->announcementCount();
  device_.push(enrolled(nodes(2), QStringLiteral("n2")));
  pump();
  EXPECT_EQ(announcer_->announcementCount(), before + 1);
  EXPECT_EQ(announcer_->lastAnnouncement(), QStringLiteral("Node: Node 2"));
  // The interface fetched at the start is asked again, so the value is read live from the combo
  // box rather than stored.
  EXPECT_EQ(face->text(QAccessible::Value), QStringLiteral("Node 2"));
}

TEST_F(NativeNodePickerTest, AtMostFourProbesOverOneQueue) {
  place(enrolled(nodes(7)));
  EXPECT_TRUE(latency_.asked.empty()) << "nothing is measured before the menu opens";
  open();
  // Seven nodes but four probes: the rest wait in the queue until a slot is free.
  EXPECT_EQ(latency_.asked.size(), 4u);
  EXPECT_EQ(latency_.running(), 4);
  EXPECT_EQ(detail(0), "Latency: Measuring…");
  // Answers the oldest open probe, here that of node 1. This frees one slot, and h5 takes it at
  // once.
  latency_.answer(42);
  pump();
  EXPECT_EQ(latency_.asked.size(), 5u);
  EXPECT_EQ(latency_.asked.back(), "h5");
  EXPECT_EQ(detail(0), "Latency: 42 ms");
  EXPECT_TRUE(combo()->view()->isVisible()) << "the list stays open while values arrive";
  EXPECT_EQ(combo()->count(), 7);
  // Six answers remain of the seven. The limit is checked before each one, so refilling a slot may
  // never bring the number running above four.
  for (int i = 0; i < 6; ++i) {
    EXPECT_LE(latency_.running(), 4);
    latency_.answer(std::nullopt);
    pump();
  }
  EXPECT_EQ(latency_.asked.size(), 7u);
  EXPECT_EQ(detail(6), "Latency: Unable to measure");
  EXPECT_TRUE(combo()->view()->isVisible());
}

TEST_F(NativeNodePickerTest, ResultsAreReusedForThirtySeconds) {
  place(enrolled(nodes(2)));
  open();
  latency_.answer(10);
  pump();
  // Separates the ages of the two results: node 1 is measured at 0 s and node 2 at 10 s.
  scheduler_.advance(std::chrono::seconds(10));
  latency_.answer(std::nullopt);  // "no value" is cached too
  pump();
  close();

  // The clock now stands at 29 s, so node 1's result is 29 s old and node 2's is 19 s old, and
  // both are still used.
  scheduler_.advance(std::chrono::seconds(19));
  open();
  EXPECT_EQ(latency_.asked.size(), 2u) << "within 30 s nothing is measured";
  EXPECT_EQ(detail(0), "Latency: 10 ms");
  EXPECT_EQ(detail(1), "Latency: Unable to measure");
  close();

  scheduler_.advance(std::chrono::seconds(1));  // node 1 is now 30 s old, node 2 20 s
  open();
  // At exactly 30 s a result has expired, so node 1 is asked again. Each result ages on its own:
  // node 2's failed measurement is kept.
  EXPECT_EQ(latency_.asked.size(), 3u);
  EXPECT_EQ(detail(0), "Latency: Measuring…");
  EXPECT_EQ(detail(1), "Latency: Unable to measure");
}

TEST_F(NativeNodePickerTest, ModeChangeAbandonsWorkButShowsCachedValues) {
  // Node 3 supports only "ai", which makes it unusable once the mode changes to full. The probes
  // of nodes 2 and 3 are still open at that moment.
  place(enrolled({node(1), node(2), node(3, {"ai"})}));
  open();
  latency_.answer(20);  // node 1
  pump();
  close();
  tunnel_.update([](auto& s) { s.routingMode = TunnelRoutingMode::full; });
  pump();
  EXPECT_EQ(detail(0), "Latency: Unable to measure") << "no record for the new scope yet";
  // The row stays in the list but is disabled, so the row numbers of the other nodes do not move.
  EXPECT_FALSE(combo()->model()->flags(combo()->model()->index(2, 0)) & Qt::ItemIsEnabled);

  open();
  // Node 1's value from the ai mode is still fresh and is shown again without a new probe;
  // reopening the menu is what brings it back.
  EXPECT_EQ(detail(0), "Latency: 20 ms");
  EXPECT_EQ(detail(1), "Latency: Measuring…");
  EXPECT_EQ(detail(2), "Latency: Unable to measure") << "a node without the mode is not probed";
  ASSERT_EQ(latency_.asked.size(), 4u);  // n1, n2, n3 for ai; n2 again for full
  EXPECT_EQ(latency_.asked.back(), "h2");

  // The abandoned ai measurements of n2 and n3 answer late: neither shown nor cached.
  latency_.answer(99);
  latency_.answer(98);
  pump();
  EXPECT_EQ(detail(1), "Latency: Measuring…");
  // The third answer goes to the probe of n2 started for the full mode. The two before it went to
  // older probes that no longer count.
  latency_.answer(30);
  pump();
  EXPECT_EQ(detail(1), "Latency: 30 ms");
}

TEST_F(NativeNodePickerTest, UnavailableNodesAndTheUnlistedConnectedNode) {
  auto draining = node(2);
  draining.selectable = false;
  draining.reason = QStringLiteral("full");
  place(enrolled({node(1), draining}));
  // A node that cannot be chosen shows its reason where the latency would stand.
  EXPECT_EQ(detail(1), "Server is full");
  EXPECT_EQ(combo()->currentText(), "Node 1");
  EXPECT_EQ(combo()->toolTip(), "Node 1");
  EXPECT_EQ(combo()->height(), 44);
  open();
  // The draining node is not probed, as its value would have no place to appear.
  EXPECT_EQ(latency_.asked, std::vector<QString>{"h1"});
  close();

  tunnel_.update([](auto& s) {
    s.status = TunnelStatus::connected;
    // The tunnel is connected to a node that the enrolment does not list. No row can stand for it,
    // so the selection is emptied and a hint takes its place, although n1 is still the selected
    // node.
    s.installedNodeId = QStringLiteral("gone");
  });
  pump();
  EXPECT_EQ(combo()->currentIndex(), -1);
  EXPECT_EQ(combo()->hint(),
            "The connected server is no longer assigned. Your current connection remains active.");
  // The hint is longer than a node name, so the closed box grows from 44 to 76 to hold it.
  EXPECT_EQ(combo()->height(), 76);
  EXPECT_FALSE(combo()->openable());
  // Calls showPopup directly, so the refusal has to come from the combo box itself and not only
  // from a disabled look.
  open();
  EXPECT_FALSE(combo()->view()->isVisible());

  device_.push({});
  pump();
  EXPECT_FALSE(picker_->isVisible()) << "no enrolment: no space taken";
}

TEST_F(NativeNodePickerTest, ChoosingHandsTheNodeToTheDevice) {
  place(enrolled(nodes(3)));
  // Emits the signal that a user's choice would cause. Row 2 is node 3, and the fake records it
  // without changing its state, which is why the text stays at "Node 1".
  combo()->activated(2);
  EXPECT_EQ(device_.selected, std::vector<QString>{"n3"});
  EXPECT_EQ(combo()->currentText(), "Node 1") << "the state decides what is shown";
}

TEST(NativeNodePickerSizes, HeightsFollowTheTextScale) {
  // The heights fit a rise of 28 per 1.0 of text scale: 44 + 0.5 × 28 = 58. At 3.0 the result is
  // 72, which is 44 + 28, so growth stops at a scale of 2.0. With the hint, 0.5 still gives 76, so
  // small text does not shrink the box.
  EXPECT_EQ(NativeNodePicker::pickerHeight(1.0, false), 44);
  EXPECT_EQ(NativeNodePicker::pickerHeight(1.5, false), 58);
  EXPECT_EQ(NativeNodePicker::pickerHeight(3.0, false), 72);
  EXPECT_EQ(NativeNodePicker::pickerHeight(0.5, true), 76);
  EXPECT_EQ(NativeNodePicker::pickerHeight(2.0, true), 104);
  EXPECT_EQ(NativeNodePicker::itemHeightFor(1.5), 96);
}

class GuestNodePickerTest : public test::ScreenTest {
 protected:
  // Pushes no state of its own: a test that needs a list pushes it into the catalogue first, and
  // otherwise the picker starts from the holder's initial state.
  void place() {
    picker_ = new GuestNodePicker(*scope_, catalog_, tunnel_);
    layout_->addWidget(picker_);
    show();
  }
  testing::FakeGuestNodes catalog_;
  GuestNodePicker* picker_ = nullptr;
};

TEST_F(GuestNodePickerTest, EmptyListOffersLoadingOrRetry) {
  place();
  // The same button is kept through all the states below; only its text and its enabled flag
  // change, so this pointer stays usable.
  QPushButton* retry = find<QPushButton>("guest-node-retry");
  ASSERT_NE(retry, nullptr);
  EXPECT_EQ(retry->text(), "Loading servers…");
  EXPECT_FALSE(retry->isEnabled());

  catalog_.push({.errorCode = QStringLiteral("network")});
  pump();
  EXPECT_EQ(retry->text(), "Could not load servers. Try again");
  EXPECT_TRUE(retry->isEnabled());
  retry->click();
  EXPECT_EQ(catalog_.calls.count("load"), 1);

  // The error is still set, but a busy tunnel blocks the retry too.
  tunnel_.update([](auto& s) { s.isBusy = true; });
  pump();
  EXPECT_FALSE(retry->isEnabled());

  tunnel_.update([](auto& s) { s.isBusy = false; });
  // An inventory that is present but empty differs from one that is absent: it means the load
  // finished with no servers, so the text no longer says "Loading".
  catalog_.push({.inventory = std::vector<view::GuestNodeSummary>{}});
  pump();
  EXPECT_EQ(retry->text(), "No servers available. Try again");
  EXPECT_FALSE(find("guest-node-picker")->isVisible());
}

TEST_F(GuestNodePickerTest, ListShowsRegionsAndReasons) {
  catalog_.push({.inventory =
                     std::vector<view::GuestNodeSummary>{
                         {.nodeId = "g1",
                          .displayName = "Tokyo",
                          .region = "jp",
                          .modes = {"ai"},
                          .selectable = true},
                         {.nodeId = "g2",
                          .displayName = "Full",
                          .region = "sg",
                          .modes = {"ai"},
                          .selectable = false,
                          .reason = "full"},
                         {.nodeId = "g3",
                          .displayName = "Busy",
                          .region = "sg",
                          .modes = {"ai"},
                          .selectable = false,
                          .reason = "capacity"},
                     },
                 .selectedNodeId = QStringLiteral("g1")});
  // Placed after the push, so the list has to be right from the first build, without an update.
  place();
  NodeComboBox* combo = picker_->comboBox();
  EXPECT_FALSE(find("guest-node-retry")->isVisible());
  EXPECT_EQ(combo->itemData(0, NodeComboBox::kDetailRole).toString(), "JP");
  // The reasons are read differently from the native picker: "full" gives the general
  // "Unavailable" here, while "capacity" gives "Server is full".
  EXPECT_EQ(combo->itemData(1, NodeComboBox::kDetailRole).toString(), "Unavailable");
  EXPECT_EQ(combo->itemData(2, NodeComboBox::kDetailRole).toString(), "Server is full");
  EXPECT_EQ(combo->currentText(), "Tokyo");
  EXPECT_TRUE(combo->toolTip().isEmpty());

  // The selected node g1 supports only "ai", so after this change it no longer counts as the
  // current one, even though the catalogue still has it selected.
  tunnel_.update([](auto& s) { s.routingMode = TunnelRoutingMode::full; });
  pump();
  EXPECT_EQ(combo->currentIndex(), -1) << "a node without the mode is not shown";
  EXPECT_EQ(combo->hint(), "Servers");

  catalog_.update([](auto& s) { s.isLoading = true; });
  pump();
  // While the catalogue reloads, the list may be about to change, so the menu does not open.
  EXPECT_FALSE(combo->openable());
  // Emits the choice directly, without the menu. Row 0 is handed to the catalogue as "g1", by id
  // and not by position.
  combo->activated(0);
  EXPECT_EQ(catalog_.selected, std::vector<QString>{"g1"});
}

}  // namespace
}  // namespace nuvrel::app
