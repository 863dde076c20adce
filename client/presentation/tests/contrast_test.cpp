/*
 * Checks the light theme's colours against minimum contrast ratios. The ratio function is first
 * tested on known values, because the later tests rely on it. A table then pairs each foreground
 * with the background it is drawn on and the minimum it needs, and translucent colours are
 * flattened with composited() before they are measured.
 */
#include <gtest/gtest.h>

#include <QColor>

#include "client/presentation/connection/tunnel_page.h"
#include "client/presentation/style/theme.h"

namespace nuvrel::app {
namespace {

// WCAG 2.1: 4.5:1 for text, 3:1 for the parts of controls and their focus rings.
constexpr double kText = 4.5;
constexpr double kNonText = 3.0;

// Black on white is (1 + 0.05) / (0 + 0.05) = 21, the largest possible ratio, and equal colours
// give 1. The grey lands just above the text limit of 4.5. A fully transparent layer must leave
// its background unchanged.
TEST(ContrastTest, TheRatioMatchesTheDefinition) {
  EXPECT_NEAR(contrastRatio(Qt::black, Qt::white), 21.0, 1e-9);
  EXPECT_NEAR(contrastRatio(Qt::white, Qt::white), 1.0, 1e-9);
  EXPECT_NEAR(contrastRatio(QColor(0x76, 0x76, 0x76), Qt::white), 4.54, 0.01);
  EXPECT_EQ(composited(QColor(0, 0, 0, 0), Qt::white), QColor(Qt::white));
}

TEST(ContrastTest, TextsAndControlsPassOnTheirBackgrounds) {
  const Theme t = appleLightTheme();
  const auto [gradientTop, gradientBottom] = PowerButton::gradient();
  const QColor white(Qt::white);
  const QColor placeholder = t.muted;
  struct Case {
    const char* what;
    QColor foreground;
    QColor background;
    double needed;
  };
  // A new colour pair in the theme needs its own row here, as nothing derives the pairs from the
  // widgets. The tint in the last row has alpha 20 of 255, about 8 percent, so its contrast
  // depends on the card beneath it.
  const Case cases[] = {
      {"body text on the page", t.onSurface, t.background, kText},
      {"muted text on the page", t.muted, t.background, kText},
      {"muted text on the sidebar", t.muted, t.sidebar, kText},
      {"error text on a card", t.error, t.card, kText},
      {"link and text-button label on a card", t.primary, t.card, kText},
      {"power label's edge on the light gradient end",
       composited(PowerButton::labelHalo(), gradientTop), white, kText},
      {"power label's edge on the dark gradient end",
       composited(PowerButton::labelHalo(), gradientBottom), white, kText},
      {"power label on the busy surface", white, PowerButton::busySurface(), kText},
      {"resend countdown (muted) on the sheet", t.muted, t.background, kText},
      {"code placeholder on a field", placeholder, t.card, kText},
      {"text-field border on a card", t.controlOutline, t.card, kNonText},
      {"text-field border on the page", t.controlOutline, t.background, kNonText},
      {"node-picker border on the page", t.controlOutline, t.background, kNonText},
      {"check-box border on the sheet", t.controlOutline, t.background, kNonText},
      {"focus ring of controls on a card", t.primary, t.card, kNonText},
      {"filled button's focus ring against its fill", t.focusOnFill, t.primary, kNonText},
      {"filled button's focus ring against the page", t.focusOnFill, t.background, kNonText},
      {"segment focus ring against the selected tint", t.focusOnFill,
       composited(QColor(0x00, 0x6F, 0xDD, 20), t.card), kNonText},
  };
  for (const Case& c : cases) {
    EXPECT_GE(contrastRatio(c.foreground, c.background), c.needed)
        << c.what << ": " << contrastRatio(c.foreground, c.background);
  }
}

// The two outlines must differ in colour as well as in width, so their colours are compared with
// each other, not with a background.
TEST(ContrastTest, FocusedAndSelectedLookDifferent) {
  const Theme t = appleLightTheme();
  // A selected segment has a 1-wide primary border; a focused one a 2-wide dark ring.
  EXPECT_GE(contrastRatio(t.focusOnFill, t.primary), kNonText);
}

}  // namespace
}  // namespace nuvrel::app
