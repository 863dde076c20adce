/*
 * Drives the guest node cubit through loads, choices and clearing, with scripted answers instead
 * of a network and manual time instead of real waits. A test fills script_, runs a load, then
 * reads the request count and the published state. Each request takes one answer from the front,
 * so the script's length and the count together pin down the number of tries. Later loads in a
 * test build on the state that earlier ones left, so the order of the steps matters.
 */
#include "client/connection/guest_node_catalog_cubit.h"

#include <gtest/gtest.h>

#include <deque>

#include "client/connection/tests/connection_test_support.h"
#include "packages/tunnel_domain/tunnel_failures.h"

namespace nuvrel::app {
namespace {

using namespace std::chrono_literals;
using namespace test;

GuestNodeSummary guestNode(const QString& id, bool selectable = true) {
  return GuestNodeSummary{id,
                          QStringLiteral("Tokyo"),
                          QStringLiteral("japan"),
                          {TunnelRoutingMode::ai},
                          selectable,
                          std::nullopt};
}

GuestNodeInventory inventory(std::vector<GuestNodeSummary> nodes,
                             std::optional<QString> suggested = std::nullopt) {
  return GuestNodeInventory{std::move(nodes), std::move(suggested)};
}

class GuestNodeCatalogCubitTest : public nuvrel::test::ManualTimeTest {
 protected:
  // Each load answers from the script: an inventory or a failure code.
  std::deque<std::variant<GuestNodeInventory, std::string>> script_;
  int requests_ = 0;
  // Declared after script_ and requests_, which its loader uses through `this`, so both exist
  // before the cubit and outlive it.
  GuestNodeCatalogCubit cubit_{
      [this] {
        ++requests_;
        // The script must not be empty here: front() on an empty deque is undefined. The answer is
        // copied because pop_front destroys the original.
        auto next = script_.front();
        script_.pop_front();
        if (auto* code = std::get_if<std::string>(&next)) {
          return Future<GuestNodeInventory>::failed(NativeConnectionFailure(*code));
        }
        return Future<GuestNodeInventory>::ready(std::get<GuestNodeInventory>(next));
      },
      scheduler_};
};

TEST_F(GuestNodeCatalogCubitTest, RetriesUnavailableTwiceASecondApart) {
  script_ = {"connection.unavailable", "connection.unavailable",
             inventory({guestNode(kNodeA)}, kNodeA)};
  const auto started = scheduler_.now();
  const auto future = cubit_.load();
  // The flag is set by the call itself, before run() moves the time on.
  EXPECT_TRUE(cubit_.state().isLoading);
  run(future);
  // Three requests have two waits between them, 1 s + 1 s on the virtual clock.
  EXPECT_EQ(scheduler_.now() - started, 2s);
  EXPECT_EQ(requests_, 3);
  EXPECT_FALSE(cubit_.state().isLoading);
  EXPECT_EQ(cubit_.state().selectedNodeId, kNodeA);
  // The suggested node is selected, but it does not count as the user's own choice.
  EXPECT_FALSE(cubit_.state().hasExplicitSelection);
}

TEST_F(GuestNodeCatalogCubitTest, FailureCases) {
  script_ = {"connection.unavailable", "connection.unavailable", "connection.unavailable"};
  run(cubit_.load());
  EXPECT_EQ(requests_, 3);
  EXPECT_EQ(cubit_.state().errorCode, QStringLiteral("connection.unavailable"));
  EXPECT_FALSE(cubit_.state().isLoading);

  requests_ = 0;
  // Another failure code ends the load after one request; the script holds no second answer.
  script_ = {"connection.response_invalid"};
  run(cubit_.load());
  EXPECT_EQ(requests_, 1);
  EXPECT_EQ(cubit_.state().errorCode, QStringLiteral("connection.response_invalid"));

  script_ = {inventory({guestNode(kNodeA)})};
  run(cubit_.load());
  // Reset after the successful load, so that only the reload is counted.
  requests_ = 0;
  script_ = {"connection.unavailable"};
  run(cubit_.load());
  EXPECT_EQ(requests_, 1);  // no retry once a list was loaded
  EXPECT_TRUE(cubit_.state().inventory.has_value());
}

TEST_F(GuestNodeCatalogCubitTest, ExplicitChoiceKeptOrReplacedOnReload) {
  script_ = {inventory({guestNode(kNodeA), guestNode(kNodeB)}, kNodeA)};
  run(cubit_.load());
  cubit_.selectNode(kNodeC);  // not listed
  EXPECT_EQ(cubit_.state().selectedNodeId, kNodeA);
  cubit_.selectNode(kNodeB);
  EXPECT_EQ(cubit_.state().selectedNodeId, kNodeB);
  EXPECT_TRUE(cubit_.state().hasExplicitSelection);

  // The suggestion is still A, yet the choice of B survives because B is listed and selectable.
  script_ = {inventory({guestNode(kNodeA), guestNode(kNodeB)}, kNodeA)};
  run(cubit_.load());
  EXPECT_EQ(cubit_.state().selectedNodeId, kNodeB);
  EXPECT_TRUE(cubit_.state().hasExplicitSelection);

  // B is listed but no longer selectable, so the selection falls back to A and stops being
  // explicit.
  script_ = {inventory({guestNode(kNodeA), guestNode(kNodeB, false)}, kNodeA)};
  run(cubit_.load());
  EXPECT_EQ(cubit_.state().selectedNodeId, kNodeA);
  EXPECT_FALSE(cubit_.state().hasExplicitSelection);

  // The suggestion itself cannot be selected, which leaves nothing selected.
  script_ = {inventory({guestNode(kNodeA, false)}, kNodeA)};
  run(cubit_.load());
  EXPECT_EQ(cubit_.state().selectedNodeId, std::nullopt);
}

TEST_F(GuestNodeCatalogCubitTest, ClearSelectionEmitsOnlyWhenSomethingWasSelected) {
  int emitted = 0;
  auto subscription = cubit_.stream([&](const GuestNodeCatalogState&) { ++emitted; });
  cubit_.clearSelection();
  // This also shows that subscribing does not deliver the current state.
  EXPECT_EQ(emitted, 0);
  script_ = {inventory({guestNode(kNodeA)}, kNodeA)};
  run(cubit_.load());
  // The load emits as well, so the count starts again before the clearing is measured.
  emitted = 0;
  cubit_.clearSelection();
  EXPECT_EQ(emitted, 1);
  EXPECT_EQ(cubit_.state().selectedNodeId, std::nullopt);
  cubit_.clearSelection();
  EXPECT_EQ(emitted, 1);
}

}  // namespace
}  // namespace nuvrel::app
