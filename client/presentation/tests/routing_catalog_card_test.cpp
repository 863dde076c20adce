/*
 * Checks the routing catalog card by giving it a state and a selection, operating its tiles,
 * search box and switches, and looking at what it reports. The card passes each change to a
 * callback and does not alter the selection itself; a new selection arrives through another
 * present call, which the fixture leaves to the tests.
 */
#include "client/presentation/routing/routing_catalog_card.h"

#include <QLabel>
#include <QToolButton>

#include "client/presentation/tests/screen_fixture.h"
#include "client/presentation/widgets/controls.h"

namespace nuvrel::app {
namespace {

class RoutingCatalogCardTest : public test::ScreenTest {
 protected:
  // Calls present before the card is shown, so the first pump already lays out the given state.
  // Later states go to card_->present directly, on the same card.
  void place(RoutingCatalogCardState state, QSet<QString> selected, bool allows = true,
             bool locked = false) {
    card_ =
        new RoutingCatalogCard(AppLocalizationsEn(), RoutingCatalogLabels(LocaleTag::parse(u"en")),
                               [this](const QString& id, bool on) {
                                 changes_.push_back({id, on});
                               });
    layout_->addWidget(card_);
    card_->present(state, selected, allows, locked);
    show();
    pump();
  }
  static RoutingCatalogCardState catalog() {
    return {.entries = {{"youtube", "YouTube", false},
                        {"google", "Google", false},
                        {"gmail", "Gmail", false},
                        {"corp", "Corp", true}},
            .hasCatalog = true};
  }
  // Null when no tile with that name exists, for example after a search has filtered it out, so
  // check before using it.
  RoutingServiceTile* tile(const char* id) {
    return find<RoutingServiceTile>(QStringLiteral("pack-") + QString::fromLatin1(id));
  }

  RoutingCatalogCard* card_ = nullptr;
  std::vector<std::pair<QString, bool>> changes_;
};

TEST_F(RoutingCatalogCardTest, TilesToggleThroughTheChangeAction) {
  place(catalog(), {"google"});
  EXPECT_EQ(card_->objectName(), "routing-catalog-editable");
  ASSERT_NE(find("service-list-streaming-editable"), nullptr);
  EXPECT_TRUE(tile("google")->isChecked());
  // YouTube is not selected itself, but Google is and includes it. The second line of the
  // accessible name makes this known to screen readers.
  EXPECT_EQ(tile("youtube")->accessibleName(), "YouTube\nIncluded by Google");
  tile("youtube")->setFocus();
  QTest::keyClick(tile("youtube"), Qt::Key_Space);
  ASSERT_EQ(changes_.size(), 1u);
  EXPECT_EQ(changes_[0], std::make_pair(QStringLiteral("youtube"), true));
  EXPECT_FALSE(tile("youtube")->isChecked()) << "the selection follows the holder";

  // Mandatory: locked, selected, inert; it falls into AI tools.
  EXPECT_TRUE(tile("corp")->isChecked());
  EXPECT_FALSE(tile("corp")->isEnabled());
  EXPECT_NE(find("service-list-ai-editable"), nullptr);
}

TEST_F(RoutingCatalogCardTest, SearchFiltersAndClears) {
  place(catalog(), {});
  auto* search = find<QLineEdit>("service-search");
  EXPECT_EQ(search->maxLength(), 120);
  EXPECT_FALSE(find("clear-service-search")->isVisible());
  // The spaces and capitals check that the query is trimmed and matched without regard to case.
  // Google stays listed although its name doesn't contain the query, while YouTube drops out.
  QTest::keyClicks(search, " GMAIL ");
  pump();
  EXPECT_NE(tile("gmail"), nullptr);
  EXPECT_NE(tile("google"), nullptr);
  EXPECT_EQ(tile("youtube"), nullptr);
  EXPECT_TRUE(find("clear-service-search")->isVisible());
  search->setText(QStringLiteral("nothing-like-this"));
  pump();
  EXPECT_NE(find<QLabel>("service-no-results"), nullptr);
  find<QToolButton>("clear-service-search")->click();
  pump();
  EXPECT_TRUE(search->text().isEmpty());
  EXPECT_NE(tile("youtube"), nullptr);
}

TEST_F(RoutingCatalogCardTest, UnavailableRowsAndLockedCards) {
  // "retired" is selected but not in the catalog, so it gets a row of its own with a switch
  // instead of vanishing. With changes not allowed, that switch is disabled along with the
  // ordinary tiles.
  place(catalog(), {"retired", "google"}, /*allows=*/false);
  EXPECT_EQ(card_->objectName(), "routing-catalog-locked");
  EXPECT_NE(find("routing-disconnect-before-choices"), nullptr);
  auto* toggle = find<ToggleSwitch>("unavailable-pack-switch-retired");
  ASSERT_NE(toggle, nullptr);
  EXPECT_FALSE(toggle->isEnabled());
  EXPECT_FALSE(tile("youtube")->isEnabled());

  card_->present(catalog(), {"retired"}, true, false);
  pump();
  // Looked up again because presenting a new state may have replaced the earlier switch.
  toggle = find<ToggleSwitch>("unavailable-pack-switch-retired");
  toggle->click();
  ASSERT_EQ(changes_.size(), 1u);
  // The switch starts on, since the entry is selected, so a click reports false. This is how a
  // user can drop a choice the catalog no longer offers.
  EXPECT_EQ(changes_[0], std::make_pair(QStringLiteral("retired"), false));

  card_->present({.loadFailed = true}, {}, true, false);
  pump();
  EXPECT_NE(find("website-list-load-failed"), nullptr);
}

}  // namespace
}  // namespace nuvrel::app
