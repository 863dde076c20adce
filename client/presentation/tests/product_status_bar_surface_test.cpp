#include "client/presentation/status_bar/product_status_bar_surface.h"

#include <QPushButton>

#include "client/presentation/connection/extension_setup_prompt.h"
#include "client/presentation/routing/routing_management_sheet.h"
#include "client/presentation/tests/screen_fixture.h"
#include "client/presentation/widgets/confirm_dialog.h"
#include "testing/screens/fake_connection_holders.h"

namespace nuvrel::app {
namespace {

class FakePublisher final : public StatusBarPublisher {
 public:
  void publish(const ValueMap& map, const StatusBarScope&) override { maps.push_back(map); }
  void close() override { ++closed; }
  std::vector<ValueMap> maps;
  int closed = 0;
};

class FakeSheetCatalog final
    : public testing::FakeHolderBase<RoutingCatalogSheetHolder, RoutingCatalogSheetState> {
 public:
  using FakeHolderBase::FakeHolderBase;
  Future<void> load() override { return Future<void>::ready(); }
  Future<bool> save(QSet<QString>) override { return Future<bool>::ready(true); }
};

class StatusBarSurfaceTest : public test::ScreenTest {
 protected:
  void SetUp() override {
    ScreenTest::SetUp();
    scope_->setLoginRequester([this](ProductLoginPurpose purpose) {
      logins_.push_back(purpose);
      return Future<ProductLoginResult>::ready(ProductLoginResult::cancelled);
    });
    inputs_.tunnel = tunnel_.state();
    inputs_.usage = view::CustomerUsage{.usedBytes = 1, .limitBytes = 10};
    StatusBarSurfaceDependencies deps;
    deps.read = [this] {
      StatusBarInputs in = inputs_;
      in.tunnel = tunnel_.state();
      return in;
    };
    deps.observe.push_back([this](std::function<void()> changed) {
      return tunnel_.stream([changed](const auto&) { changed(); });
    });
    deps.tunnel = &tunnel_;
    deps.tunnelPage = &control_;
    deps.routingAccess = [] { return RoutingManagementAccess::editLocal; };
    deps.openRoutingManagement = [this](RoutingManagementAccess access) {
      return showRoutingManagementSheet(*scope_, &catalog_, tunnel_, access);
    };
    surface_ = new ProductStatusBarSurface(*scope_, std::move(deps), new QWidget);
    layout_->addWidget(surface_);
    show();
    host_->setGeometry(root_->rect());
  }
  bool act(const char* action, std::optional<QString> value = std::nullopt) {
    Future<bool> done = surface_->act(QString::fromLatin1(action), value);
    pump();
    return done.isReady() && !done.hasFailure() && done.result();
  }

  StatusBarInputs inputs_;
  testing::FakeExtensionSetup setup_;
  testing::FakeTunnelPageControl control_;
  FakeSheetCatalog catalog_{RoutingCatalogSheetState{
      .card = {.entries = {{"youtube", "YouTube", false}}, .hasCatalog = true}}};
  FakePublisher publisher_;
  ProductStatusBarSurface* surface_ = nullptr;
  std::vector<ProductLoginPurpose> logins_;
};

TEST_F(StatusBarSurfaceTest, PublishesOnObservedStatesAndRunsCheckedActions) {
  EXPECT_TRUE(publisher_.maps.empty());
  surface_->setPublisher(&publisher_);
  ASSERT_EQ(publisher_.maps.size(), 1u);
  EXPECT_EQ(publisher_.maps[0].at("primaryAction").asString(), "connect");

  EXPECT_TRUE(act("connect"));
  EXPECT_EQ(tunnel_.calls.count("connect"), 1);
  EXPECT_FALSE(act("disconnect")) << "the fresh map offers connect";
  tunnel_.update([](auto& s) { s.status = TunnelStatus::connected; });
  EXPECT_EQ(publisher_.maps.size(), 2u);
  EXPECT_EQ(publisher_.maps.back().at("primaryAction").asString(), "disconnect");
  EXPECT_TRUE(act("disconnect"));
  EXPECT_EQ(tunnel_.calls.count("disconnect"), 1);
  EXPECT_FALSE(act("selectMode", QStringLiteral("ai"))) << "locked while connected";

  delete surface_;
  surface_ = nullptr;
  EXPECT_EQ(publisher_.closed, 1);
}

TEST_F(StatusBarSurfaceTest, ManageTwiceIsRefusedWhileTheSheetIsOpen) {
  surface_->setPublisher(&publisher_);
  EXPECT_TRUE(act("manage"));
  EXPECT_TRUE(surface_->managing());
  EXPECT_EQ(section_.state(), ProductSection::connection);
  EXPECT_NE(find("routing-management-sheet"), nullptr);
  EXPECT_FALSE(act("manage"));
  find<QToolButton>("close-routing-sheet")->click();
  pump();
  EXPECT_FALSE(surface_->managing());
}

TEST_F(StatusBarSurfaceTest, PoppingAsksADirtySheetFirst) {
  surface_->setPublisher(&publisher_);
  ASSERT_TRUE(act("manage"));
  find<QAbstractButton>("pack-youtube")->click();
  pump();
  const std::size_t published = publisher_.maps.size();

  Future<bool> usage = surface_->act("usage", std::nullopt);
  pump();
  ASSERT_NE(find(ConfirmDialog::kCancelName), nullptr) << "the discard question";
  find<QPushButton>(ConfirmDialog::kCancelName)->click();
  pump();
  ASSERT_TRUE(usage.isReady());
  EXPECT_FALSE(usage.result()) << "kept editing: the action did not run";
  EXPECT_GT(publisher_.maps.size(), published) << "republished";
  EXPECT_NE(find("routing-management-sheet"), nullptr);
  EXPECT_TRUE(logins_.empty());

  usage = surface_->act("usage", std::nullopt);
  pump();
  find<QPushButton>(ConfirmDialog::kConfirmName)->click();
  pump();
  ASSERT_TRUE(usage.isReady());
  EXPECT_TRUE(usage.result());
  EXPECT_EQ(host_->depth(), 0);
  ASSERT_EQ(logins_.size(), 1u);
  EXPECT_EQ(logins_[0], ProductLoginPurpose::account);
}

TEST_F(StatusBarSurfaceTest, PoppingTheExtensionDialogCancelsItsConnect) {
  testing::FakeExtensionSetup& setup = setup_;
  auto* prompt = new MacosExtensionSetupPrompt(*scope_, tunnel_, setup, new QWidget, true);
  layout_->addWidget(prompt);
  pump();
  setup.pending = 4;
  tunnel_.update([](auto& s) {
    s.extensionStatus = SystemExtensionStatus::awaitingApproval;
    s.extensionMessageKey = QStringLiteral("approveExtension");
  });
  pump();
  ASSERT_EQ(host_->depth(), 1);
  Future<bool> popped = popToFirstRoute(*host_);
  pump();
  EXPECT_TRUE(popped.isReady() && popped.result());
  EXPECT_EQ(host_->depth(), 0);
  EXPECT_EQ(setup.cancelled, std::vector<int>{4});
}

}  // namespace
}  // namespace nuvrel::app
