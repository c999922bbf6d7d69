#include "engine/IOErrorBurst.h"

#include <QTimer>

namespace koru {

IOErrorBurst::IOErrorBurst(std::function<void()> announce, std::function<void()> rearm,
                           HoldOff holdOff, int holdOffMs)
    : mAnnounce(std::move(announce)), mRearm(std::move(rearm)), mHoldOff(std::move(holdOff)),
      mWakeUp([this] { handleOnMainThread(); }), mTimer(std::make_unique<QTimer>()) {
    mTimer->setSingleShot(true);
    mTimer->setInterval(holdOffMs);
    QObject::connect(mTimer.get(), &QTimer::timeout, [this] { mRearm(); });
}

IOErrorBurst::~IOErrorBurst() = default;

void IOErrorBurst::handleOnMainThread() {
    mAnnounce();
    // The engine reports again only once re-armed: failures until then belong to this burst.
    if (mHoldOff) {
        mHoldOff([this] { mRearm(); });
        return;
    }
    mTimer->start();
}

} // namespace koru
