/*
 * Plays the sender's side of a handshake against a ReceiverSession in one process, then seals
 * unsealed test streams with the sealer that handshake yielded. Call handshake before seal: the
 * sealer is taken only on acceptance.
 */
#include "NetAudioTestSender.h"

#include <gtest/gtest.h>

namespace koru::netaudio::test {

std::vector<QByteArray> cutMessages(const QByteArray& wire) {
    std::vector<QByteArray> out;
    qsizetype at = 0;
    while (wire.size() - at >= qsizetype(kHeaderBytes)) {
        const auto* h = reinterpret_cast<const std::uint8_t*>(wire.constData() + at);
        // Payload length is little-endian in header bytes 8 to 11: bytes 0x10, 0x01, 0, 0 give
        // 272.
        const std::uint32_t length = std::uint32_t(h[8]) | (std::uint32_t(h[9]) << 8) |
                                     (std::uint32_t(h[10]) << 16) | (std::uint32_t(h[11]) << 24);
        // A sealed message (flag in byte 5) carries a trailer beyond its payload.
        const qsizetype whole =
            qsizetype(kHeaderBytes + length + ((h[5] & kSealedFlag) ? kTrailerBytes : 0));
        if (wire.size() - at < whole)
            break;
        out.push_back(wire.mid(at, whole));
        at += whole;
    }
    return out;
}

std::vector<Message> messagesOf(const QByteArray& wire) {
    MessageReader reader;
    reader.append(reinterpret_cast<const std::uint8_t*>(wire.constData()),
                  std::size_t(wire.size()));
    std::vector<Message> out;
    while (auto m = reader.next())
        out.push_back(*m);
    // A reader error fails the calling test, but the messages parsed so far are still returned.
    EXPECT_FALSE(reader.failed()) << reader.error();
    return out;
}

InProcessSender::InProcessSender(Hello hello, std::string password, PasswordKeyCache* keys)
    : mHandshake(std::move(hello), std::move(password), keys ? *keys : mOwnKeys) {}

ReceiverSession::State InProcessSender::handshake(ReceiverSession& session) {
    QByteArray toReceiver = mHandshake.hello();
    // Capped at eight exchanges, so a handshake that never settles still ends.
    for (int turn = 0; turn < 8 && !toReceiver.isEmpty(); ++turn) {
        senderSaid += toReceiver;
        QByteArray toSender;
        session.feed(reinterpret_cast<const std::uint8_t*>(toReceiver.constData()),
                     std::size_t(toReceiver.size()), toSender);
        receiverSaid += toSender;
        toReceiver.clear();
        for (const Message& m : messagesOf(toSender))
            mHandshake.feed(m, toReceiver);
    }
    if (mHandshake.state() == SenderHandshake::State::Accepted)
        mSealer = mHandshake.sealer();
    return session.state();
}

QByteArray InProcessSender::seal(const QByteArray& wire) {
    QByteArray out;
    for (const QByteArray& m : cutMessages(wire))
        out += mSealer.sealed(m);
    return out;
}

} // namespace koru::netaudio::test
