/*
 * Pins the texts and geometry of the connection summary widgets. Two formatting functions are
 * checked first, through tables that need no window. Widgets whose labels alone matter are then
 * built on the stack, while those that are clicked or resized are parented to root_ and shown. The
 * heading and chip texts follow the formatting rules, so changing those rules also affects the
 * widget tests.
 */
#include "client/presentation/connection/connection_summary_views.h"

#include <QLabel>

#include "client/presentation/tests/screen_fixture.h"

namespace nuvrel::app {
namespace {

using test::ScreenTest;
using view::AssignedServer;

// The match is exact and case-sensitive, with no trimming: "sg" resolves, while "SG" and " sg" get
// the same fallback as an empty code.
TEST(ConnectionFormatting, RegionLabelMatchesExactCodesOnly) {
  const AppLocalizations en = AppLocalizationsEn();
  const struct {
    const char* region;
    const char* text;
  } rows[] = {
      {"singapore", "Singapore"},
      {"sg", "Singapore"},
      {"hong-kong", "Hong Kong"},
      {"hk", "Hong Kong"},
      {"japan", "Japan"},
      {"jp", "Japan"},
      {"tokyo", "Japan"},
      {"SG", "Region not provided"},
      {"Japan", "Region not provided"},
      {"", "Region not provided"},
      {" sg", "Region not provided"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(regionLabel(en, QString::fromUtf8(row.region)), QString::fromUtf8(row.text))
        << row.region;
  }
  EXPECT_EQ(regionLabel(AppLocalizationsZhHant(), QStringLiteral("hk")),
            AppLocalizationsZhHant().ui(MessageId::hongKong));
}

// A gigabyte is 1,000,000,000 bytes here. Exact multiples print without a decimal and the rest
// round to one place, a positive half going up: 1,250,000,000 gives 1.3. 999,999,999 becomes 1.0,
// not 1, because the byte count itself is not a whole multiple. The lowest int64 has no positive
// counterpart, so the sign cannot be handled by negating the input.
TEST(ConnectionFormatting, UsageGigabytesWholeOrOneDecimal) {
  const struct {
    std::int64_t bytes;
    const char* text;
  } rows[] = {
      {0, "0"},
      {999'999'999, "1.0"},
      {1'500'000'000, "1.5"},
      {2'000'000'000, "2"},
      {1'234'567'890, "1.2"},
      {1'250'000'000, "1.3"},
      {49'999'999, "0.0"},
      {50'000'000, "0.1"},
      {-1'500'000'000, "-1.5"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036.9"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(formatUsageGigabytes(row.bytes), QString::fromUtf8(row.text)) << row.bytes;
  }
}

class SummaryViewsTest : public ScreenTest {};

TEST_F(SummaryViewsTest, HeadingListsServersOrSaysWhyNone) {
  const AppLocalizations en = AppLocalizationsEn();
  AssignedServerHeading listed(
      en, {.servers = {AssignedServer{"n1", "sg"}, AssignedServer{"n2", "SG"}}});
  EXPECT_EQ(listed.objectName(), "assigned-servers");
  EXPECT_EQ(listed.findChild<QLabel*>("assigned-server-n1")->text(), "Singapore");
  EXPECT_EQ(listed.findChild<QLabel*>("assigned-server-n2")->text(), "Region not provided");

  // The rows drop one flag at a time to pin the precedence: syncing hides an error, and an error
  // hides the connected state.
  const struct {
    AssignedServerHeading::Inputs inputs;
    const char* line;
  } rows[] = {
      {{.detailsSyncing = true, .noticeIsError = true, .connected = true},
       "Syncing connection details…"},
      {{.noticeIsError = true, .connected = true}, "Connection details unavailable"},
      {{.connected = true}, "Connected · location unavailable"},
      {{}, "No assigned server available"},
  };
  for (const auto& row : rows) {
    AssignedServerHeading heading(en, row.inputs);
    EXPECT_EQ(heading.findChild<QLabel*>("assigned-server-none")->text(),
              QString::fromUtf8(row.line));
  }
}

TEST_F(SummaryViewsTest, UsageChipIsOneButtonWithTitleAndValue) {
  const AppLocalizations en = AppLocalizationsEn();
  int presses = 0;
  auto* chip = new ConnectionUsageWidget(
      en, {.usage = view::CustomerUsage{.usedBytes = 1'500'000'000, .limitBytes = 2'000'000'000}},
      [&] { ++presses; }, root_.get());
  layout_->addWidget(chip);
  show();
  EXPECT_EQ(chip->accessibleName(), "Current period usage\n1.5 / 2 GB");
  EXPECT_GE(chip->height(), 44);
  QTest::mouseClick(chip, Qt::LeftButton);
  EXPECT_EQ(presses, 1);

  EXPECT_EQ(ConnectionUsageWidget(en, {.refreshing = true}, {}).accessibleName(),
            "Updating usage…\n— / — GB");
  // A failure outranks a refresh still in progress.
  EXPECT_EQ(ConnectionUsageWidget(en, {.refreshing = true, .failed = true}, {}).title(),
            "Unable to update usage");
}

TEST_F(SummaryViewsTest, QuickActionsArrangeByWidth) {
  const AppLocalizations en = AppLocalizationsEn();
  auto* actions = new ConnectionQuickActions(
      new ConnectionManageRoutingButton(en.ui(MessageId::manageWebsitesApps), {}),
      new ConnectionUsageWidget(en, {}, {}), root_.get());
  using A = ConnectionQuickActions::Arrangement;
  // Both limits are inclusive: one row from 340 to 479, end to end from 480. Just below 340 either
  // of the other two arrangements is accepted.
  EXPECT_NE(actions->arrangementFor(339), A::singleRow);
  EXPECT_EQ(actions->arrangementFor(340), A::singleRow);
  EXPECT_EQ(actions->arrangementFor(479), A::singleRow);
  EXPECT_EQ(actions->arrangementFor(480), A::endToEnd);
  EXPECT_TRUE(actions->arrangementFor(339) == A::endToEnd ||
              actions->arrangementFor(339) == A::stacked);
  EXPECT_EQ(actions->arrangementFor(880), A::endToEnd);
  EXPECT_EQ(actions->arrangementFor(200), A::stacked);

  show();
  // Qt delivers a resize event at once only to a visible widget, hence show() first.
  // QRect::right() is the last column inside, so 399 means flush with a width of 400. A chip of at
  // most 130 starts at 270 or later and the button ends by 253, leaving at least 16 between them.
  actions->resize(400, actions->heightForWidth(400));
  auto* chip = actions->findChild<QWidget*>("connection-account-usage");
  auto* button = actions->findChild<QWidget*>("manage-routing-button");
  EXPECT_LE(chip->width(), 130);
  EXPECT_EQ(chip->geometry().right(), 399);
  EXPECT_LE(button->width(), 400 - 146);
  EXPECT_EQ(button->x(), 0);

  actions->resize(200, actions->heightForWidth(200));
  EXPECT_GE(chip->y(), button->geometry().bottom() + 8);
  EXPECT_EQ(button->geometry().right(), 199);

  // Either child may be null, and the arrangement then depends on what is present, even at 480.
  EXPECT_EQ(ConnectionQuickActions(nullptr, nullptr).arrangementFor(480), A::none);
  EXPECT_EQ(
      ConnectionQuickActions(nullptr, new ConnectionUsageWidget(en, {}, {})).arrangementFor(480),
      A::chipOnly);
}

}  // namespace
}  // namespace nuvrel::app
