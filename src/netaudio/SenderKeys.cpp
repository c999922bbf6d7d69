#include "SenderKeys.h"

#include <sodium.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace koru::netaudio {

namespace {

// Lock order: mMutex alone.
class KeyWorker {
public:
    static KeyWorker& instance() {
        static KeyWorker worker;
        return worker;
    }
    void add(const std::shared_ptr<SaltedKey>& key) {
        {
            std::lock_guard lock(mMutex);
            mQueue.push_back(key);
        }
        mWake.notify_one();
    }

private:
    KeyWorker() : mThread([this] { run(); }) {}
    ~KeyWorker() {
        {
            std::lock_guard lock(mMutex);
            mStop = true;
        }
        mWake.notify_one();
        mThread.join();
    }
    void run() {
        std::unique_lock lock(mMutex);
        for (;;) {
            mWake.wait(lock, [&] { return mStop || !mQueue.empty(); });
            if (mStop)
                return;
            // A key nobody holds any more (a sender stopped or changed its password) is skipped.
            const std::shared_ptr<SaltedKey> key = mQueue.front().lock();
            mQueue.pop_front();
            if (!key)
                continue;
            lock.unlock();
            key->derive();
            lock.lock();
        }
    }

    std::mutex mMutex;
    std::condition_variable mWake;
    std::deque<std::weak_ptr<SaltedKey>> mQueue;
    bool mStop = false;
    std::thread mThread;
};

} // namespace

SaltedKey::SaltedKey(std::string password, Salt salt)
    : mPassword(std::move(password)), mSalt(salt) {}

SaltedKey::~SaltedKey() {
    if (mKey)
        sodium_memzero(mKey->data(), mKey->size());
}

void SaltedKey::derive() {
    if (!mPassword.empty())
        mKey = derivePasswordKey(mPassword, mSalt);
    mReady.store(true, std::memory_order_release);
}

std::shared_ptr<SaltedKey> SenderKeys::start(const std::string& password) {
    auto key = std::make_shared<SaltedKey>(password, freshSalt());
    if (password.empty())
        key->derive(); // nothing to hash
    else
        KeyWorker::instance().add(key);
    return key;
}

std::shared_ptr<const SaltedKey> SenderKeys::current(const std::string& password,
                                                     Clock::time_point now) {
    if (!mCurrent || mCurrent->password() != password) {
        mCurrent = start(password);
        mNext.reset();
        mSince = now;
    }
    // The next one's hash starts halfway through the current one's life, once the worker is done
    // with what a starting sender asks of it first.
    if (!mNext && now - mSince >= kSaltLife / 2)
        mNext = start(password);
    if (mNext && now - mSince >= kSaltLife && mNext->ready()) {
        mCurrent = std::move(mNext);
        mSince = now;
    }
    return mCurrent;
}

} // namespace koru::netaudio
