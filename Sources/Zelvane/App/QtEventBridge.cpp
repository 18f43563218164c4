/*
 * Hands Qt's socket notifiers, timers and posted events to the program's own event loop, which
 * calls back into Qt when one is due. Each registration is kept as a handle in a map, and erasing
 * the entry ends it. No Qt loop ever waits here.
 */
#include "QtEventBridge.hpp"

#include <QCoreApplication>
#include <QSocketNotifier>

namespace zelvane {

// Delivers what is already posted and never blocks, whatever the flags.
bool QtEventBridge::processEvents(QEventLoop::ProcessEventsFlags) {
    QCoreApplication::sendPostedEvents();
    return false;
}

void QtEventBridge::registerSocketNotifier(QSocketNotifier* notifier) {
    if (notifier->type() != QSocketNotifier::Read) return; // the server reads only
    notifiers_[notifier] = loop_.watch(int(notifier->socket()), [notifier] {
        QEvent event(QEvent::SockAct);
        QCoreApplication::sendEvent(notifier, &event);
    });
}

void QtEventBridge::unregisterSocketNotifier(QSocketNotifier* notifier) {
    notifiers_.erase(notifier);
}

void QtEventBridge::registerTimer(int id, qint64 interval, Qt::TimerType type, QObject* object) {
    // Qt counts in milliseconds, the loop in seconds: 250 becomes 0.25. Coarse timers also pass
    // 0.05; other types pass 0.
    Handle source =
        loop_.repeat(double(interval) / 1000, type == Qt::CoarseTimer ? 0.05 : 0, [id, object] {
            QTimerEvent event(id);
            QCoreApplication::sendEvent(object, &event);
        });
    timers_[id] = Timer{object, interval, type, std::move(source)};
}

bool QtEventBridge::unregisterTimer(int id) {
    return timers_.erase(id) > 0;
}

bool QtEventBridge::unregisterTimers(QObject* object) {
    return std::erase_if(timers_,
                         [object](const auto& timer) { return timer.second.object == object; }) > 0;
}

QList<QAbstractEventDispatcher::TimerInfo> QtEventBridge::registeredTimers(QObject* object) const {
    QList<TimerInfo> found;
    for (const auto& [id, timer] : timers_)
        if (timer.object == object) found.push_back(TimerInfo(id, int(timer.interval), timer.type));
    return found;
}

int QtEventBridge::remainingTime(int id) {
    auto found = timers_.find(id);
    return found == timers_.end() ? -1 : int(found->second.interval); // at most this
}

void QtEventBridge::wakeUp() {
    // Posted events (a deleteLater) are delivered on the loop's next turn. Called from any
    // thread by Qt; the server posts none from another.
    if (!posted_)
        posted_ = loop_.post([this] {
            // Emptied before delivery, so that an event posted meanwhile can schedule another
            // turn; the local keeps the handle alive until this callback ends.
            Handle done = std::move(posted_);
            QCoreApplication::sendPostedEvents();
        });
}

} // namespace zelvane
