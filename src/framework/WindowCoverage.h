#pragma once

#include <QAbstractNativeEventFilter>
#include <QEvent>

class QWidget;

// Tells top-level windows when the window system counts them wholly covered by other windows,
// and when they are seen again, with a WindowCoverage::Changed event sent to the window. Only
// an X11 server without a compositor reports it; elsewhere no event ever comes.
class WindowCoverage : public QAbstractNativeEventFilter {
public:
    class Changed : public QEvent {
    public:
        explicit Changed(bool covered) : QEvent(kind()), mCovered(covered) {}
        bool covered() const { return mCovered; }
        static QEvent::Type kind();

    private:
        bool mCovered;
    };

    // Main thread: asks for the reports on the window (again each time it is shown, as its
    // native window may have been made anew).
    static void watch(QWidget* window);

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;
};
