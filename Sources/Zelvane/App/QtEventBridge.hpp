#pragma once

#include "EventLoop.hpp"

#include <QAbstractEventDispatcher>
#include <map>

namespace zelvane {

// Qt's timers and socket notifiers as sources of the event loop, for the one part of the
// resident program still written on QObject (the browser bridge's server): installed before
// the QCoreApplication, it lets that part run without a loop of Qt's. It goes once the server
// runs on the RunLoop.
class QtEventBridge : public QAbstractEventDispatcher {
  public:
    explicit QtEventBridge(EventLoop& loop) : loop_(loop) {}

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;
    void registerSocketNotifier(QSocketNotifier* notifier) override;
    void unregisterSocketNotifier(QSocketNotifier* notifier) override;
    void registerTimer(int id, qint64 interval, Qt::TimerType type, QObject* object) override;
    bool unregisterTimer(int id) override;
    bool unregisterTimers(QObject* object) override;
    QList<TimerInfo> registeredTimers(QObject* object) const override;
    int remainingTime(int id) override;
    void wakeUp() override;
    void interrupt() override {}

  private:
    struct Timer {
        QObject* object;
        qint64 interval;
        Qt::TimerType type;
        Handle source;
    };
    EventLoop& loop_;
    std::map<QSocketNotifier*, Handle> notifiers_;
    std::map<int, Timer> timers_;
    Handle posted_;
};

} // namespace zelvane
