#pragma once

// Auxiliary inputs of two constant channels for the program's audio device, so that whatever
// reads a channel shows which input it took, however the inputs come and go.

#include "engine/AuxInputWrapper.h"
#include "engine/KOAudioDevice.h"
#include "engine/KOAuxInput.h"
#include "support/ProgramAudioDevice.h"

#include <QString>

#include <algorithm>
#include <memory>

namespace koru::test {

class ConstantPair : public KOAuxInput {
public:
    ConstantPair(float left, float right, QString name)
        : mLevels{left, right}, mName(std::move(name)) {}
    std::uint32_t NumberOfChannels() const override { return 2; }
    void Start() override {}
    void Render(AudioBufferList* buffers, std::uint32_t first, std::uint32_t frames) override {
        for (std::uint32_t k = 0; k < 2 && first + k < buffers->mNumberBuffers; ++k) {
            auto* samples = static_cast<float*>(buffers->mBuffers[first + k].mData);
            std::fill(samples, samples + frames, mLevels[k]);
        }
    }
    QString Name(int channel) const override {
        return QStringLiteral("%1 %2").arg(mName).arg(channel + 1);
    }

private:
    float mLevels[2];
    QString mName;
};

class ConstantPairWrapper : public AuxInputWrapper {
public:
    ConstantPairWrapper(AuxInputKind kind, float left, float right, const QString& name)
        : mKind(kind), mInput(left, right, name) {}
    KOAuxInput* auxInput() override { return &mInput; }
    void showWindow(const void*) override {}
    QVariantMap dictionaryRepresentation() const override {
        return {{QStringLiteral("KOType"), auxInputTypeName(mKind)}};
    }

private:
    AuxInputKind mKind;
    ConstantPair mInput;
};

// The program's device makes its file player ("Player 1", "Player 2") and signal generator
// ("Generator 1", "Generator 2") of these constants while it lives; none is attached at first
// nor left attached after.
class ConstantAuxInputs {
public:
    static constexpr float kPlayer[2] = {0.125f, 0.375f};
    static constexpr float kGenerator[2] = {-0.625f, 0.875f};

    ConstantAuxInputs() {
        install(AuxInputKind::FilePlayer, kPlayer, QStringLiteral("Player"));
        install(AuxInputKind::SignalGenerator, kGenerator, QStringLiteral("Generator"));
        removeAll();
    }
    ~ConstantAuxInputs() { removeAll(); }
    ConstantAuxInputs(const ConstantAuxInputs&) = delete;
    ConstantAuxInputs& operator=(const ConstantAuxInputs&) = delete;

    static void removeAll() {
        programAudioDevice().removeFilePlayer();
        programAudioDevice().removeSignalGenerator();
    }

private:
    static void install(AuxInputKind kind, const float (&levels)[2], const QString& name) {
        AuxInputWrapperFactory factory;
        const float left = levels[0];
        const float right = levels[1];
        factory.create = [=] {
            return std::make_unique<ConstantPairWrapper>(kind, left, right, name);
        };
        factory.createWithDictionary = [=](const QVariantMap&) {
            return std::make_unique<ConstantPairWrapper>(kind, left, right, name);
        };
        programAudioDevice().setAuxInputWrapperFactory(kind, factory);
    }
};

} // namespace koru::test
