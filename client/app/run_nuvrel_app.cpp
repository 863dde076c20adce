#include "client/app/run_nuvrel_app.h"

#include <QLoggingCategory>
#include <QVBoxLayout>

#include "client/app/compose/compose.h"
#include "client/platform/method_channel_preferences_store.h"
#include "client/presentation/nuvrel_app.h"

Q_LOGGING_CATEGORY(nuvrelRuntime, "nuvrel.runtime")

namespace nuvrel::app {
namespace {

// Owns the composition for as long as the content widget lives.
class CompositionHolder final : public QObject {
 public:
  CompositionHolder(std::unique_ptr<CompositionContext> context, QObject* parent)
      : QObject(parent), context_(std::move(context)) {}
  ~CompositionHolder() override {
    // Views hold the scope by reference: they go first. The holders go with the context;
    // the process's event log outlives them, so it lets go of the store over their channel.
    delete context_->views.root.data();
    context_->events.releaseStore();
  }
  CompositionContext& context() { return *context_; }

 private:
  std::unique_ptr<CompositionContext> context_;
};

}  // namespace

// The composition in its order: each step reads what the steps before it built. The account
// holders come after the lifecycle, the screens' views of the holders before access is
// watched, and the runtime restore before the updates restore theirs.
Future<CompositionContext*> composeNuvrelApp(BinaryMessenger& messenger, QWidget& content,
                                             AppEnvironment environment) {
  // The toolkit binding is the messenger the host handed in.
  auto owned = std::make_unique<CompositionContext>(messenger, environment);
  CompositionContext* context = owned.get();
  QPointer<QWidget> alive(&content);
  new CompositionHolder(std::move(owned), &content);

  context->preferences = std::make_shared<MethodChannelPreferencesStore>(messenger);
  Future<void> logOpened = openEventLog(context);
  co_await logOpened;
  if (!alive) co_return nullptr;
  readHostDiagnostics(*context);
  Future<std::shared_ptr<LocaleCubit>> localeRestoring = restoreLocale(context->preferences);
  std::shared_ptr<LocaleCubit> locale = co_await localeRestoring;
  if (!alive) co_return nullptr;
  context->locale = std::move(locale);

  composeRuntime(*context);
  composeConnection(*context);
  composeLifecycle(*context);
  composeAccount(*context);
  bindPendingHolders(*context);
  monitorAccess(*context);
  context->account.runtimeRestore = restoreInOrder(context);
  composeSupport(*context);
  composeViews(*context, content);
  co_return context;
}

Future<void> runNuvrelApp(BinaryMessenger& messenger, QWidget& content) {
  try {
    Future<CompositionContext*> composing = composeNuvrelApp(
        messenger, content,
        AppEnvironment{&Scheduler::defaultScheduler(), &ConnectionEvents::instance()});
    co_await composing;
  } catch (const Failure& failure) {
    // One code-only line; the host keeps running with whatever was shown.
    qCWarning(nuvrelRuntime).noquote()
        << "nuvrel.runtime.failure code=" + QString::fromStdString(failure.code());
    if (content.findChild<NuvrelApp*>() == nullptr) {
      auto* layout = content.layout() != nullptr ? content.layout() : new QVBoxLayout(&content);
      layout->addWidget(new NuvrelApp(&content));
    }
  } catch (...) {
    qCWarning(nuvrelRuntime).noquote() << "nuvrel.runtime.failure code=unknown";
    if (content.findChild<NuvrelApp*>() == nullptr) {
      auto* layout = content.layout() != nullptr ? content.layout() : new QVBoxLayout(&content);
      layout->addWidget(new NuvrelApp(&content));
    }
  }
}

}  // namespace nuvrel::app
